#include "common/standard_descriptors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "unit/support/child_programs.h"
#include "unit/support/temp_dir.h"

namespace tirsano::common {
namespace {

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

// The helper runs in a process of its own, started with exec: the standard
// descriptors it was not started without are a marker file, so each can be
// told from /dev/null. The pipe is the signal watch's, the engine's first:
// one that took descriptor 0 had the standard-input reader race the watch
// for the signals' bytes. A sanitizer's runtime may hold pipes of its own
// for a moment (all above 2, the standard ones being open by then).
TEST(StandardDescriptors, ClosedOnesBecomeDevNullBeforeAnyPipeTakesTheirNumber) {
  const std::vector<ClosedCase> cases = {
      {"none", {}}, {"input", {0}}, {"output", {1}}, {"error", {2}}, {"output and error", {1, 2}}, {"all", {0, 1, 2}}};
  for (const auto& c : cases) {
    const testing::TempDir dir("tirsano-stdfd");
    const std::string marker = dir / "marker";
    const std::string report_path = dir / "report.json";
    std::ofstream(marker).put('\n');
    std::string redirections = "0<\"$2\" 1>>\"$2\" 2>>\"$2\"";
    for (int fd : c.closed) redirections += " " + std::to_string(fd) + ">&-";
    const auto status = testing::run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" " + redirections,
                                              TIRSANO_STANDARD_DESCRIPTORS_PROBE_BIN, report_path, marker},
                                             std::chrono::seconds(30));
    std::ifstream said(marker);
    ASSERT_EQ(status, std::optional<int>(0))
        << c.name << ", its output: " << std::string(std::istreambuf_iterator<char>(said), {});
    nlohmann::json report;
    std::ifstream(report_path) >> report;
    EXPECT_EQ(report["all_open"], true) << c.name;
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
      EXPECT_EQ(report[std::to_string(fd)], was_closed ? "/dev/null" : marker) << c.name << ", descriptor " << fd;
    }
    ASSERT_GE(report["pipe"].size(), 2u) << c.name;
    for (const auto& fd : report["pipe"]) EXPECT_GE(fd.get<int>(), 3) << c.name;
    EXPECT_EQ(report["heard"], true) << c.name;
  }
}

}  // namespace
}  // namespace tirsano::common
