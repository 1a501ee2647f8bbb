#include "common/paths.h"

#include <gtest/gtest.h>

namespace tirsano::common {
namespace {

TEST(JoinPath, OneSlashBetween) {
  EXPECT_EQ(join_path("/x/", "y"), "/x/y");
  EXPECT_EQ(join_path("/x", "y"), "/x/y");
}

}  // namespace
}  // namespace tirsano::common
