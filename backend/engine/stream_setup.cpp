#include "engine/stream_setup.h"

#include <mutex>

#include "common/dotenv.h"
#include "common/text.h"
#include "common/time_zone_setting.h"
#include "net/net_lookup.h"
#include "engine/timekeeper_debug.h"

namespace tirsano::engine {

std::optional<std::string> _normalize_device_name(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string name = common::trim(*value);
  if (name.empty()) return std::nullopt;
  std::string lower = common::to_lower(name);
  if (lower == "default" || common::contains(lower, "system default")) return std::nullopt;
  return name;
}

void streaming_module_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    load_timekeeper_debug_flag();
    common::load_dotenv();
    // After the .env file, which may set TZ, and before the first local time.
    common::set_aside_blocking_time_zone();
    net::apply_network_preference();
  });
}

}  // namespace tirsano::engine
