#include "engine/timekeeper_debug.h"

#include <atomic>
#include <mutex>

#include "common/env.h"

namespace tirsano::engine {
namespace {
std::atomic<bool> g_debug{false};
std::once_flag g_once;
}  // namespace

void load_timekeeper_debug_flag() {
  std::call_once(g_once, [] { g_debug = common::_env_truthy("TIMEKEEPER_DEBUG"); });
}

bool timekeeper_debug_enabled() {
  load_timekeeper_debug_flag();
  return g_debug;
}

}  // namespace tirsano::engine
