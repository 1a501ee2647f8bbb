#pragma once
// The operating-system version the toolkit reports; settable, since features
// are chosen by version and tests must reach both sides of each test.

namespace tirsano::appkit {

struct OperatingSystemVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

OperatingSystemVersion operating_system_version();
bool is_operating_system_at_least(OperatingSystemVersion version);
void set_operating_system_version(OperatingSystemVersion version);

}  // namespace tirsano::appkit
