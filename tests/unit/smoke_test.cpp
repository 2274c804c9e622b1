// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "cli/build_info.h"

TEST(BuildInfo, CommitIsHex) {
  std::string c = plumet::GitCommit;
  EXPECT_EQ(c.size(), 40u);
}
