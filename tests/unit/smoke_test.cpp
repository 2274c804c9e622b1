// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "cli/build_info.h"

// Checks that the build's GitCommit string is exactly 40 lowercase hex digits, so an empty or
// shortened hash fails.
TEST(BuildInfo, CommitIsHex) {
  const std::string c = plumet::GitCommit;
  EXPECT_EQ(c.size(), 40u);
  EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
}
