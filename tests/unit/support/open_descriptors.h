#pragma once
// How many descriptors the test process holds open now.
#include <filesystem>

namespace tirsano::testing {

inline int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tirsano::testing
