#pragma once
// The .env file: KEY=VALUE lines merged into the environment layer without
// replacing what is already set.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirsano::common {

// A larger .env is not read (a "[warn]" line; the run goes on without it).
inline constexpr std::size_t MAX_DOTENV_FILE_BYTES = 1 << 20;
// A value whose references would expand past this stays as written (a
// "[warn]" line); so does one past the file's total, 1 MiB of added text.
inline constexpr std::size_t MAX_DOTENV_EXPANSION_BYTES = 64 * 1024;

using DotenvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses .env text in file order. References ${NAME} and ${NAME:-default}
// (unquoted and double-quoted values) resolve through `lookup` first, then
// through the values parsed so far, within the expansion bounds above.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text,
                                                             const DotenvLookup& lookup);

// The nearest ".env" in `start` or one of its parents, if any.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// The folder of the running program.
std::filesystem::path program_dir();

// Loads the nearest .env above the program's folder into the environment
// layer, keeping variables already set. A missing file is no error; a file
// that exists but cannot be read throws.
void load_dotenv();
void load_dotenv_from(const std::filesystem::path& start);

}  // namespace tirsano::common
