#include "common/time_zone_setting.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "common/env.h"
#include "common/output.h"
#include "common/regular_file.h"

namespace tirsano::common {
namespace {

constexpr const char* SYSTEM_ZONE_FOLDER = "/usr/share/zoneinfo";

// What the C library would open and then wait on or read for ever (a FIFO,
// a device), or a folder: never a zone. A name that is missing or
// unreadable it passes over itself, as it does a regular file's bad data.
bool not_a_regular_file(const RegularFileOpen& opened) {
  return !opened && (opened.not_regular || opened.error == EISDIR);
}

}  // namespace

std::optional<TimeZoneFiles> time_zone_files(const std::optional<std::string>& tz,
                                             const std::optional<std::string>& tzdir) {
  if (!tz) return std::nullopt;
  // The C library's order: an empty TZ means "Universal", then a leading ':'
  // is dropped, and what is left empty means UTC without reading a file.
  std::string name = tz->empty() ? "Universal" : *tz;
  if (name.front() == ':') name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  const std::string folder = tzdir && !tzdir->empty() ? *tzdir : SYSTEM_ZONE_FOLDER;
  return TimeZoneFiles{name.front() == '/' ? name : folder + "/" + name, folder + "/posixrules"};
}

namespace {

// False (TZ then set aside, told) when a zone file TZ leads the C library to
// is there but is not a regular file.
bool time_zone_reads_without_blocking() {
  const std::optional<TimeZoneFiles> files = time_zone_files(env_get("TZ"), env_get("TZDIR"));
  if (!files) return true;
  std::string told;
  const RegularFileOpen zone = open_regular_file(files->zone, O_RDONLY);
  if (zone) return true;
  if (not_a_regular_file(zone)) {
    told = zone.describe(files->zone);
  } else {
    // No zone file: TZ is read as a rule, which takes the dates it lacks
    // from the default rules.
    const RegularFileOpen rules = open_regular_file(files->default_rules, O_RDONLY);
    if (!not_a_regular_file(rules)) return true;
    told = rules.describe(files->default_rules);
  }
  write_stderr_line("[warn] Not reading the time zone from " + told + "; TZ set aside, using the system's time zone");
  return false;
}

}  // namespace

void set_aside_blocking_time_zone() {
  if (!time_zone_reads_without_blocking()) env_unset_startup("TZ");
  // The zone is read now, while its file is known to be one: the C library
  // never opens it again, so a file swapped for a FIFO later holds nothing.
  ::tzset();
}

}  // namespace tirsano::common
