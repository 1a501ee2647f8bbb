#include "common/env.h"

#include <cstdlib>
#include <mutex>

#include "common/text.h"

extern char** environ;

namespace tirsano::common {
namespace {

struct EnvStore {
  std::mutex mutex;
  std::map<std::string, std::string> values;
  EnvStore() {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      values.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
};

EnvStore& store() {
  static EnvStore s;
  return s;
}

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.values.find(name);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

std::string env_get_or_empty(const std::string& name) { return env_get(name).value_or(""); }

void env_set(const std::string& name, const std::string& value) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.values[name] = value;
}

void env_unset(const std::string& name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.values.erase(name);
}

void env_set_startup(const std::string& name, const std::string& value) {
  env_set(name, value);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void env_unset_startup(const std::string& name) {
  env_unset(name);
  ::unsetenv(name.c_str());
}

std::map<std::string, std::string> env_snapshot() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.values;
}

std::vector<std::string> env_block() {
  std::vector<std::string> out;
  for (const auto& [k, v] : env_snapshot()) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::int64_t> parse_env_int(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  unsigned __int128 acc = 0;
  bool prev_digit = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      acc = acc * 10 + static_cast<unsigned>(c - '0');
      if (acc > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  const unsigned __int128 max_pos = static_cast<unsigned __int128>(INT64_MAX);
  if (!negative && acc > max_pos) return std::nullopt;
  if (negative && acc > max_pos + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(acc)) : static_cast<std::int64_t>(acc);
}

std::int64_t _env_int(const std::string& name, std::int64_t default_value) {
  auto v = env_get(name);
  if (!v || v->empty()) return default_value;
  return parse_env_int(*v).value_or(default_value);
}

bool is_truthy_text(const std::string& text) {
  std::string t = to_lower(trim(text));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool _env_truthy(const std::string& name) {
  try {
    return is_truthy_text(env_get_or_empty(name));
  } catch (...) {
    return false;
  }
}

}  // namespace tirsano::common
