// SPDX-License-Identifier: MIT
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace plumet {
namespace {

// Expected texts are Go's time.Duration.String() for the same count.
TEST(DurationTest, MatchesGo) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // The rows sit on both sides of every unit change: 999999 still prints as 999.999µs while
  // 1000000 becomes 1ms. From one minute up, lower units stay even at zero, as in 1h0m0s. The two
  // int64_t limits differ in their last digit, because the minimum has no positive counterpart in
  // the type.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {12, "12ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1001, "1.001µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {250000000, "250ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {120000000000, "2m0s"},
      {3723500000000, "1h2m3.5s"},
      {3600000000000, "1h0m0s"},
      {3601000000000, "1h0m1s"},
      {86400000000000, "24h0m0s"},
      {100000000001, "1m40.000000001s"},
      {-1, "-1ns"},
      {-1500, "-1.5µs"},
      {-2500000, "-2.5ms"},
      {-3723500000000, "-1h2m3.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {59999999999, "59.999999999s"},
      {3599999999999, "59m59.999999999s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
  }
}

TEST(DurationTest, MicroSignIsU00B5) {
  // The bytes C2 B5 are the UTF-8 form of U+00B5; the look-alike Greek mu is CE BC and would fail.
  EXPECT_EQ(FormatDuration(2000), "2\xC2\xB5s");
}

}  // namespace
}  // namespace plumet
