// The tap helper's command line (arguments separated by NUL bytes): option
// lookup and the capture options' parsers.
#include "arguments.h"
#include "fuzz_support.h"

using namespace tirsano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  for (const auto part : fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0'))
    arguments.emplace_back(part);
  for (const char* name : {"--rate", "--channels", "--request", "capture"})
    (void)audio_tap::option_value(arguments, name);
  for (const auto& argument : arguments) {
    (void)audio_tap::parse_rate_text(argument);
    (void)audio_tap::parse_channels_text(argument);
  }
  if (const auto options = audio_tap::parse_capture_options(arguments)) {
    fuzz::check(options->rate >= 8000 && options->rate <= 192000, "a capture rate out of range");
    fuzz::check(options->channels == 1 || options->channels == 2, "a channel count out of range");
  }
  return 0;
}
