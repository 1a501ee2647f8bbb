#pragma once
// Variables of the environment layer set for one test and put back after it.
#include <map>
#include <optional>
#include <string>

#include "common/env.h"

namespace tirsano::testing {

class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  void set(const std::string& name, const std::string& value) {
    remember(name);
    common::env_set(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    common::env_unset(name);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        common::env_set(name, *value);
      } else {
        common::env_unset(name);
      }
    }
  }

 private:
  void remember(const std::string& name) {
    if (!saved_.count(name)) saved_[name] = common::env_get(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tirsano::testing
