#include "common/time_zone_setting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "common/env.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::common {
namespace {

using Files = std::optional<std::pair<std::string, std::string>>;

Files files_of(const std::optional<std::string>& tz, const std::optional<std::string>& tzdir) {
  const auto found = time_zone_files(tz, tzdir);
  if (!found) return std::nullopt;
  return std::make_pair(found->zone, found->default_rules);
}

// The files glibc opens for each form of TZ, as strace shows them.
TEST(TimeZoneFiles, ResolvedAsTheCLibraryDoes) {
  const std::string sys = "/usr/share/zoneinfo";
  const std::string own = "/home/u/zones";
  const struct {
    std::optional<std::string> tz;
    std::optional<std::string> tzdir;
    Files files;
  } cases[] = {
      {std::nullopt, own, std::nullopt},  // the system's zone
      {":", std::nullopt, std::nullopt},  // UTC, no file read
      {"/tmp/zone", std::nullopt, std::pair{"/tmp/zone", sys + "/posixrules"}},
      {":/tmp/zone", own, std::pair{"/tmp/zone", own + "/posixrules"}},
      {":Europe/Paris", std::nullopt, std::pair{sys + "/Europe/Paris", sys + "/posixrules"}},
      {"Europe/Paris", own, std::pair{own + "/Europe/Paris", own + "/posixrules"}},
      {":Europe/Paris", "", std::pair{sys + "/Europe/Paris", sys + "/posixrules"}},
      {"", own, std::pair{own + "/Universal", own + "/posixrules"}},
      {"UTC0", std::nullopt, std::pair{sys + "/UTC0", sys + "/posixrules"}},
      {"EST5EDT,M3.2.0/2,M11.1.0", own,
       std::pair{own + "/EST5EDT,M3.2.0/2,M11.1.0", own + "/posixrules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz.value_or("<unset>") + " in " + c.tzdir.value_or("<unset>"));
    EXPECT_EQ(files_of(c.tz, c.tzdir), c.files);
  }
}

// TZ and TZDIR in the environment layer and the C library's, put back after,
// and the zone they name read again.
class ZoneEnvironment {
 public:
  ZoneEnvironment() : tz_(env_get("TZ")), tzdir_(env_get("TZDIR")) {}
  ~ZoneEnvironment() {
    put("TZ", tz_);
    put("TZDIR", tzdir_);
    ::tzset();
  }
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      env_set_startup(name, *value);
    else
      env_unset_startup(name);
  }

 private:
  std::optional<std::string> tz_, tzdir_;
};

// A zone file that is not a regular file is set aside before anything reads
// it, from both environments, and told once; what the C library reads
// without blocking, or passes over, is left as it is.
TEST(TimeZoneSetting, WhatWouldBlockTheFirstLocalTimeIsSetAside) {
  const testing::TempDir zones("zones");
  ASSERT_EQ(::mkfifo((zones / "Blocking").c_str(), 0600), 0);
  std::filesystem::create_directory(zones / "Folder");
  std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zones / "Plain");
  const testing::TempDir rule_zones("rule-zones");
  ASSERT_EQ(::mkfifo((rule_zones / "posixrules").c_str(), 0600), 0);
  const std::string fifo = zones / "Blocking";
  const std::string own = zones.path();

  const struct {
    std::string tz;
    std::optional<std::string> tzdir;
    std::string told;  // what the line names; none: TZ kept
  } cases[] = {
      {fifo, std::nullopt, fifo + ": not a regular file"},
      {":" + fifo, std::nullopt, fifo + ": not a regular file"},
      {":Blocking", own, fifo + ": not a regular file"},
      {"Blocking", own, fifo + ": not a regular file"},
      {"/dev/zero", std::nullopt, "/dev/zero: not a regular file"},
      {":Folder", own, own + "/Folder: Is a directory"},
      // A rule with no dates takes them from the default rules.
      {"ABC5DEF", rule_zones.path().string(), rule_zones.path().string() + "/posixrules: not a regular file"},
      {":Plain", own, ""},
      {"Missing/Zone", own, ""},
      {"EST5EDT,M3.2.0,M11.1.0", own, ""},
      {"UTC0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneEnvironment restore;
    env_set_startup("TZ", c.tz);
    ZoneEnvironment::put("TZDIR", c.tzdir);
    std::vector<std::string> lines;
    {
      testing::StderrCapture err;
      set_aside_blocking_time_zone();
      lines = err.lines();
    }
    if (c.told.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(env_get("TZ"), c.tz);
      EXPECT_STREQ(std::getenv("TZ"), c.tz.c_str());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"[warn] Not reading the time zone from " + c.told +
                                                "; TZ set aside, using the system's time zone"});
      EXPECT_EQ(env_get("TZ"), std::nullopt);
      EXPECT_EQ(std::getenv("TZ"), nullptr);
    }
  }
}

}  // namespace
}  // namespace tirsano::common
