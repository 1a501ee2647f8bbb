#pragma once
// Time taken, for the tests that bound how long a wait lasts.
#include <chrono>

namespace tirsano::testing {

// Seconds on the steady clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tirsano::testing
