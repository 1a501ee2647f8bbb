#include "appkit_standin/system_version.h"

#include <mutex>
#include <tuple>

namespace tirsano::appkit {
namespace {

std::mutex version_mutex;
// The oldest system the add-on supports.
OperatingSystemVersion current_version{14, 2, 0};

}  // namespace

OperatingSystemVersion operating_system_version() {
  std::lock_guard lock(version_mutex);
  return current_version;
}

bool is_operating_system_at_least(OperatingSystemVersion version) {
  OperatingSystemVersion now = operating_system_version();
  return std::tie(now.major, now.minor, now.patch) >= std::tie(version.major, version.minor, version.patch);
}

void set_operating_system_version(OperatingSystemVersion version) {
  std::lock_guard lock(version_mutex);
  current_version = version;
}

}  // namespace tirsano::appkit
