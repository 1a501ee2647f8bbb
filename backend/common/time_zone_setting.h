#pragma once
// The C library reads the zone file that TZ names by itself, with a blocking
// open, the first time anything converts a time, to local time or to UTC
// alike (a TLS certificate's check, the save's file names): TZ naming a FIFO
// held that first use, and the stop with it.
#include <optional>
#include <string>

namespace tirsano::common {

// The zone files the C library would open for `tz` (TZ's value) and `tzdir`
// (TZDIR's), as glibc resolves them: the file TZ names, absolute or under the
// zone folder, with or without a leading ':'; and, when that file cannot be
// read and TZ is taken as a rule instead, the zone folder's default rules.
// None for an unset TZ (the system's zone) or ":" (UTC, no file).
struct TimeZoneFiles {
  std::string zone;
  std::string default_rules;
};
std::optional<TimeZoneFiles> time_zone_files(const std::optional<std::string>& tz,
                                             const std::optional<std::string>& tzdir);

// When a zone file TZ leads the C library to is there but is not a regular
// file (a FIFO, a device, a folder), TZ is removed from the environment, and
// from children's, with one "[warn]" line: local time is then the system's.
// The zone is then read, once for the process: a file swapped later is
// never opened. Only while the process is single-threaded (it changes the C
// library's environment), after the .env file is loaded and before anything
// reads the zone.
void set_aside_blocking_time_zone();

}  // namespace tirsano::common
