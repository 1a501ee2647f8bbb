#include "net/openssl_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "unit/support/child_programs.h"
#include "unit/support/temp_dir.h"

namespace tirsano::net {
namespace {

// OpenSSL starts once per process, so each case runs the probe in a
// process of its own. A FIFO held its start for good; each kind that is
// not a regular file is now told and passed over, and a later start that
// asks for the configuration (libcurl's) loads none either.
TEST(StartOpenssl, OnlyARegularFileIsLoadedAsTheConfiguration) {
  const testing::TempDir dir("tirsano-openssl-conf");
  std::ofstream(dir / "openssl.cnf") << "openssl_conf = openssl_init\n"
                                        "[openssl_init]\nalg_section = evp_properties\n"
                                        "[evp_properties]\ndefault_properties = fips=yes\n";
  std::ofstream(dir / "empty.cnf").flush();
  ASSERT_EQ(::mkfifo((dir / "fifo.cnf").c_str(), 0600), 0);
  const std::string refused = "[warn] Not loading the OpenSSL configuration ";
  const struct {
    const char* name;
    std::string path;
    bool configured;
    std::vector<std::string> stderr_lines;
  } cases[] = {
      {"a regular file", dir / "openssl.cnf", true, {}},
      {"an empty regular file", dir / "empty.cnf", false, {}},
      {"no such file", dir / "missing.cnf", false, {}},
      {"a FIFO", dir / "fifo.cnf", false, {refused + (dir / "fifo.cnf").string() + ": not a regular file"}},
      {"a device", "/dev/zero", false, {refused + "/dev/zero: not a regular file"}},
      {"a folder", dir.path(), false, {refused + dir.path().string() + ": Is a directory"}},
  };
  struct Restore {
    std::optional<std::string> value = common::env_get("OPENSSL_CONF");
    ~Restore() { value ? common::env_set("OPENSSL_CONF", *value) : common::env_unset("OPENSSL_CONF"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::env_set("OPENSSL_CONF", c.path);
    const testing::ChildStep step = testing::run_child_step({TIRSANO_OPENSSL_START_PROBE_BIN}, std::chrono::seconds(10));
    ASSERT_EQ(step.failure, "");
    EXPECT_EQ(step.report["configured"], c.configured);
    EXPECT_EQ(step.report["stderr"], c.stderr_lines);
  }
}

}  // namespace
}  // namespace tirsano::net
