// A .env file: KEY=VALUE lines, quoting, escapes and ${NAME:-default}
// references to the environment and to earlier lines.
#include "common/dotenv.h"
#include "fuzz_support.h"

using namespace tirsano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const common::DotenvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/user");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  for (const auto& [key, value] : common::parse_dotenv(text, lookup)) {
    fuzz::check(!key.empty(), "a variable without a name");
    fuzz::check(key.find('=') == std::string::npos, "a variable name holds '='");
  }
  return 0;
}
