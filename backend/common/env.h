#pragma once
// The process environment as the backend sees it. Threads read settings while
// the standard-input reader replaces the sign-in token, and raw
// setenv/getenv across threads is undefined, so every access goes through
// this lock-guarded copy. Child processes get its current contents.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::common {

std::optional<std::string> env_get(const std::string& name);
// Missing and empty read as "".
std::string env_get_or_empty(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);
std::map<std::string, std::string> env_snapshot();
// "NAME=value" strings for a child process.
std::vector<std::string> env_block();

// Also writes into the C library's environment, for libraries that read it
// themselves (proxy variables, CA bundle). Only while the process is still
// single-threaded: the module set-up uses it for the .env file.
void env_set_startup(const std::string& name, const std::string& value);
// The same for a removal.
void env_unset_startup(const std::string& name);

// Integer setting: default when missing, empty or not a base-10 integer
// (white space around, a sign, and single underscores between digits allowed).
std::int64_t _env_int(const std::string& name, std::int64_t default_value);
// Flag: "1", "true", "yes" or "on" after trimming, in any case.
bool _env_truthy(const std::string& name);

// Parsing rule of _env_int on a text; none when it is not an integer.
std::optional<std::int64_t> parse_env_int(const std::string& text);
bool is_truthy_text(const std::string& text);

}  // namespace tirsano::common
