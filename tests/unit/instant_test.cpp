// SPDX-License-Identifier: MIT
#include "base/instant.h"
#include "base/quote.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>

namespace plumet {
namespace {

// Values and texts below were printed by Go's time package for the same input.
struct RoundTrip {
  std::string_view in;
  // Seconds of the UTC point, with the offset already taken out: 15:04:05+01:00 is 1704204245,
  // 3600 less than the same clock time with Z.
  int64_t unixSec;
  // Counts forward from unixSec even before 1970, so 1969-12-31T23:59:59.9Z is second -1 plus
  // 900000000.
  int32_t nsec;
  // Seconds east of UTC: -07:30 is -27000.
  int32_t offsetSec;
  // The expected texts, all in the instant's own offset. nano drops trailing zeros, so .100
  // becomes .1, while millis has exactly three digits and cuts instead of rounding: .999999999
  // becomes .999.
  std::string_view nano, millis, stamp, date;
};

// Digits beyond the ninth are dropped on parsing, as in .123456789123. A zero offset written as
// +00:00 or -00:00 comes back as Z, so the text is not always restored exactly.
const RoundTrip kRoundTrips[] = {
    {"2024-01-02T15:04:05Z", 1704207845, 0, 0, "2024-01-02T15:04:05Z", "2024-01-02T15:04:05.000Z",
     "20240102_150405", "2024-01-02"},
    {"2024-01-02T15:04:05.123456789Z", 1704207845, 123456789, 0, "2024-01-02T15:04:05.123456789Z",
     "2024-01-02T15:04:05.123Z", "20240102_150405", "2024-01-02"},
    {"2024-01-02T15:04:05.1Z", 1704207845, 100000000, 0, "2024-01-02T15:04:05.1Z",
     "2024-01-02T15:04:05.100Z", "20240102_150405", "2024-01-02"},
    {"2024-01-02T15:04:05.123456789123+01:00", 1704204245, 123456789, 3600,
     "2024-01-02T15:04:05.123456789+01:00", "2024-01-02T15:04:05.123+01:00", "20240102_150405",
     "2024-01-02"},
    {"2024-01-02T15:04:05.000000001-07:30", 1704234845, 1, -27000,
     "2024-01-02T15:04:05.000000001-07:30", "2024-01-02T15:04:05.000-07:30", "20240102_150405",
     "2024-01-02"},
    {"2024-02-29T23:59:59.5+23:59", 1709164859, 500000000, 86340, "2024-02-29T23:59:59.5+23:59",
     "2024-02-29T23:59:59.500+23:59", "20240229_235959", "2024-02-29"},
    {"2000-02-29T00:00:00-23:59", 951868740, 0, -86340, "2000-02-29T00:00:00-23:59",
     "2000-02-29T00:00:00.000-23:59", "20000229_000000", "2000-02-29"},
    {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z",
     "00010101_000000", "0001-01-01"},
    {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z",
     "00000101_000000", "0000-01-01"},
    {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z",
     "9999-12-31T23:59:59.999Z", "99991231_235959", "9999-12-31"},
    {"1969-12-31T23:59:59.9Z", -1, 900000000, 0, "1969-12-31T23:59:59.9Z",
     "1969-12-31T23:59:59.900Z", "19691231_235959", "1969-12-31"},
    {"1970-01-01T00:00:00+00:00", 0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z",
     "19700101_000000", "1970-01-01"},
    {"2024-06-30T12:00:00.100-00:00", 1719748800, 100000000, 0, "2024-06-30T12:00:00.1Z",
     "2024-06-30T12:00:00.100Z", "20240630_120000", "2024-06-30"},
    {"1600-02-29T01:02:03Z", -11670994677, 0, 0, "1600-02-29T01:02:03Z", "1600-02-29T01:02:03.000Z",
     "16000229_010203", "1600-02-29"},
};

// The RFC 3339 text with nanoseconds, or "error" when it has none.
std::string nano(const Instant& t) {
  std::string out;
  return AppendRFC3339Nano(out, t) ? out : "error";
}

TEST(InstantTest, ParseAndFormatLikeGo) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // Stops the test before the dereferences below when a text is refused.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->unixSec, c.unixSec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offsetSec, c.offsetSec);
    EXPECT_EQ(nano(*t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(*t), c.millis);
    EXPECT_EQ(timestampString(*t), c.stamp);
    EXPECT_EQ(FormatDate(*t), c.date);
  }
}

// Covers shape, field ranges and text left over at the end. A refusal has to be of the parse kind
// and name the input, so that a caller can show what was wrong.
TEST(InstantTest, ParseRejects) {
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02T15:04:05",           // no zone
      "2024-01-02 15:04:05Z",          // blank instead of T
      "2024-01-02t15:04:05Z",          // lower-case t
      "2024-01-02T15:04:05z",          // lower-case z
      "2024-1-02T15:04:05Z",           // short month
      "2024-01-02T5:04:05Z",           // short hour
      "+024-01-02T15:04:05Z",          // sign in the year
      "2024-13-02T15:04:05Z",          // month
      "2024-00-02T15:04:05Z",          // month
      "2023-02-29T15:04:05Z",          // not a leap year
      "1900-02-29T15:04:05Z",          // not a leap year
      "2024-04-31T15:04:05Z",          // day
      "2024-01-00T15:04:05Z",          // day
      "2024-01-02T24:00:00Z",          // hour
      "2024-01-02T15:60:05Z",          // minute
      "2024-01-02T15:04:60Z",          // leap second
      "2024-01-02T15:04:05.Z",         // point without digits
      "2024-01-02T15:04:05.123",       // fraction, no zone
      "2024-01-02T15:04:05,123Z",      // comma
      "2024-01-02T15:04:05+24:00",     // offset hour
      "2024-01-02T15:04:05+01:60",     // offset minute
      "2024-01-02T15:04:05+0100",      // offset without colon
      "2024-01-02T15:04:05+01",        // offset without minutes
      "2024-01-02T15:04:05+01:00:00",  // offset with seconds
      "2024-01-02T15:04:05Z ",         // trailing blank
      "2024-01-02T15:04:05ZZ",         // trailing text
      "2024-01-02T15:04:05+1:00x",     // malformed offset
      "\"2024-01-02T15:04:05Z\"",      // still quoted
  };
  for (const char* s : bad) {
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t.has_value()) << s;
    EXPECT_TRUE(t.error().Is(ErrorKind::parse)) << s;
    // The message is searched for the quoted form, since one of the inputs contains quote marks
    // itself.
    EXPECT_NE(t.error().message().find(Quote(s)), std::string::npos) << t.error().message();
  }
}

TEST(InstantTest, RoundTripAcrossYears) {
  const int64_t lo = ParseRFC3339("0000-01-01T00:00:00Z")->unixSec;
  const int64_t hi = ParseRFC3339("9999-12-31T23:59:59Z")->unixSec;
  // The start value must not be zero, as xorshift would then yield nothing but zeros.
  uint64_t x = 88172645463325252u;  // xorshift: fixed, reproducible sequence
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The offset is a whole number of minutes from -720 to 719, that is -12:00 to +11:59. The text
    // has no place for an offset's seconds, so any other value could not come back unchanged.
    Instant t{lo + int64_t(x % uint64_t(hi - lo)), int32_t(x % 1'000'000'000),
              int32_t((int64_t(x >> 40) % (24 * 60)) - 12 * 60) * 60};
    Civil c = ToCivil(t);
    // Near either end the offset can move the local year out of the four-digit range, where no
    // text exists. The first second of year 0 at -01:00, for instance, lies in year -1.
    if (c.year < 0 || c.year > 9999) continue;
    const std::string text = nano(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->unixSec, t.unixSec) << text;
    EXPECT_EQ(back->nsec, t.nsec) << text;
    EXPECT_EQ(back->offsetSec, t.offsetSec) << text;
  }
}

TEST(InstantTest, ZeroInstant) {
  // A default Instant is the first moment of year 1 in UTC, as in Go, and not the Unix epoch.
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The same point with another offset is still the zero instant.
  auto shifted = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_TRUE(shifted->Equal(zero));
}

TEST(InstantTest, FormatFailsOutsideFourDigitYears) {
  Instant before = *ParseRFC3339("0000-01-01T00:00:00Z");
  Instant after = *ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  // Add takes nanoseconds, so one step down from the first instant of year 0 or up from the last
  // of 9999 is enough to leave the range.
  EXPECT_EQ(nano(before.Add(-1)), "error");
  EXPECT_EQ(nano(after.Add(1)), "error");
  // An offset can push the local year out of range as well.
  Instant late = after;
  // One hour east turns 23:59:59 on the last day of 9999 into 00:59:59 of year 10000, although the
  // UTC point is still in range.
  late.offsetSec = 3600;
  // The existing "x" shows both halves of the contract: a failure leaves the output untouched, and
  // a success appends to it instead of replacing it.
  std::string out = "x";
  EXPECT_FALSE(AppendRFC3339Nano(out, late));
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(AppendRFC3339Nano(out, after));
  EXPECT_EQ(out, "x9999-12-31T23:59:59.999999999Z");
}

TEST(InstantTest, OffsetsThatAreNotWholeMinutes) {
  // Go prints the offset's hours and minutes and drops its seconds.
  EXPECT_EQ(nano(Instant{1704067200 - 30, 0, 30}), "2024-01-01T00:00:00+00:00");
  // 19815 seconds are 5 h 30 min 15 s. The offset is cut toward zero, giving -05:30; rounding down
  // would give -05:31. The clock time still uses the full offset and lands exactly on midnight.
  EXPECT_EQ(nano(Instant{1704067200 + 19815, 0, -19815}), "2024-01-01T00:00:00-05:30");
}

TEST(InstantTest, CompareIgnoresOffset) {
  Instant a = *ParseRFC3339("2024-01-02T15:04:05+01:00");
  Instant b = *ParseRFC3339("2024-01-02T14:04:05Z");
  // 15:04:05 at +01:00 is 14:04:05 UTC, so both name one point and neither is before the other.
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Before(b));
  EXPECT_FALSE(a.After(b));
  Instant c = *ParseRFC3339("2024-01-02T14:04:05.000000001Z");
  EXPECT_TRUE(b.Before(c));
  EXPECT_TRUE(c.After(a));
}

TEST(InstantTest, SubAndAdd) {
  Instant a = *ParseRFC3339("2024-01-02T15:04:05.25Z");
  Instant b = *ParseRFC3339("2024-01-02T15:04:03.75+00:00");
  // The difference is in nanoseconds and has to borrow across the second: 5.25 - 3.75 gives 1.5 s.
  EXPECT_EQ(a.Sub(b), 1'500'000'000);
  EXPECT_EQ(b.Sub(a), -1'500'000'000);
  EXPECT_TRUE(b.Add(1'500'000'000).Equal(a));
  EXPECT_TRUE(a.Add(-1'500'000'000).Equal(b));
  // Taking 250000001 ns from a fraction of 250000000 leaves -1, so a whole second is borrowed.
  // nsec must stay within 0 to 999999999, also after a negative Add.
  Instant c = a.Add(-250'000'001);
  EXPECT_EQ(c.unixSec, a.unixSec - 1);
  EXPECT_EQ(c.nsec, 999'999'999);
  Instant withOffset = *ParseRFC3339("2024-01-02T15:04:05+02:00");
  // Adding an hour moves the point but keeps the offset the instant was parsed with.
  EXPECT_EQ(withOffset.Add(3'600'000'000'000).offsetSec, 7200);

  // Clamped to the int64 range, as Go's Time.Sub does.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Instant y2024 = *ParseRFC3339("2024-01-01T00:00:00Z");
  Instant zero;
  // The two are about 6.4e19 ns apart, while int64 ends near 9.2e18, or some 292 years. The result
  // sticks at the limit instead of wrapping to a wrong sign.
  EXPECT_EQ(y2024.Sub(zero), kMax);
  EXPECT_EQ(zero.Sub(y2024), kMin);
  // Just inside the range although the whole seconds alone would overflow.
  EXPECT_EQ(FromUnixUTC(0).Sub(FromUnixUTC(-9223372037, 999999999)), 9223372036000000001);
  // -9223372037 s in nanoseconds is already below the int64 minimum; only the added 999999999 ns
  // bring it back in. Clamping on the seconds alone would therefore be wrong here.
  EXPECT_EQ(FromUnixUTC(-9223372037, 999999999).Sub(FromUnixUTC(0)), -9223372036000000001);
}

TEST(InstantTest, ToCivil) {
  // The fields are those of the local clock. In UTC this instant is already 01:29:58 on March 1.
  Civil c = ToCivil(*ParseRFC3339("2024-02-29T23:59:58.9-01:30"));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 58);
  // One second before the epoch belongs to the previous day, so the day must be found by rounding
  // down; cutting toward zero would give 1970-01-01.
  Civil before = ToCivil(FromUnixUTC(-1));
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.month, 12);
  EXPECT_EQ(before.day, 31);
  EXPECT_EQ(before.second, 59);
}

struct DateCase {
  std::string_view in;
  int64_t unixSec;
  // Empty for a date that must parse. Otherwise it is the whole expected message, and unixSec is
  // not looked at.
  std::string_view err;
};

// Error texts as Go's time.Parse("2006-01-02", ...) gives them.
TEST(InstantTest, ParseDate) {
  // A layout mismatch names the rest of the input and the layout part that failed: "2024-1-01"
  // stops at "1-01" against "01". Leftover text is reported ahead of a bad day, as "2024-01-32x"
  // shows.
  const DateCase cases[] = {
      {"2024-02-29", 1709164800, ""},
      {"2023-02-29", 0, "parsing time \"2023-02-29\": day out of range"},
      {"2024-13-01", 0, "parsing time \"2024-13-01\": month out of range"},
      {"2024-00-10", 0, "parsing time \"2024-00-10\": month out of range"},
      {"2024-04-31", 0, "parsing time \"2024-04-31\": day out of range"},
      {"2024-01-32x", 0, "parsing time \"2024-01-32x\": extra text: \"x\""},
      {"2024-01-00", 0, "parsing time \"2024-01-00\": day out of range"},
      {"x", 0, "parsing time \"x\" as \"2006-01-02\": cannot parse \"x\" as \"2006\""},
      {"", 0, "parsing time \"\" as \"2006-01-02\": cannot parse \"\" as \"2006\""},
      {"202", 0, "parsing time \"202\" as \"2006-01-02\": cannot parse \"202\" as \"2006\""},
      {"2024", 0, "parsing time \"2024\" as \"2006-01-02\": cannot parse \"\" as \"-\""},
      {"2024-", 0, "parsing time \"2024-\" as \"2006-01-02\": cannot parse \"\" as \"01\""},
      {"2024/01/01", 0,
       "parsing time \"2024/01/01\" as \"2006-01-02\": cannot parse \"/01/01\" as \"-\""},
      {"2024-1-01", 0,
       "parsing time \"2024-1-01\" as \"2006-01-02\": cannot parse \"1-01\" as \"01\""},
      {"2024-01-1", 0,
       "parsing time \"2024-01-1\" as \"2006-01-02\": cannot parse \"1\" as \"02\""},
      {"2024-01-01x", 0, "parsing time \"2024-01-01x\": extra text: \"x\""},
      {"2024-01-01T00:00:00Z", 0,
       "parsing time \"2024-01-01T00:00:00Z\": extra text: \"T00:00:00Z\""},
      {"0000-01-01", -62167219200, ""},
      {"9999-12-31", 253402214400, ""},
      {"1900-02-29", 0, "parsing time \"1900-02-29\": day out of range"},
      {" 2024-01-01", 0,
       "parsing time \" 2024-01-01\" as \"2006-01-02\": cannot parse \" 2024-01-01\" as \"2006\""},
      {"+024-01-01", 0,
       "parsing time \"+024-01-01\" as \"2006-01-02\": cannot parse \"+024-01-01\" as \"2006\""},
      {"2024-01-0a", 0,
       "parsing time \"2024-01-0a\" as \"2006-01-02\": cannot parse \"0a\" as \"02\""},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
      // A date without a time stands for midnight UTC, hence the zero fraction and offset below.
      EXPECT_EQ(t->unixSec, c.unixSec) << c.in;
      EXPECT_EQ(t->nsec, 0);
      EXPECT_EQ(t->offsetSec, 0);
    } else {
      ASSERT_FALSE(t.has_value()) << c.in;
      EXPECT_EQ(t.error().message(), c.err);
    }
  }
}

// Local time follows TZ; glibc reads it again after tzset().
class InstantLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer from getenv. If TZ was
    // not set, saved_ stays empty, which is different from TZ set to an empty text.
    if (old != nullptr) saved_ = old;
  }
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs after a failed assertion too, so later tests in the same process get the original zone
  // back. A variable that was unset before is removed again, not set to an empty value.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(InstantLocalTest, FollowsTZ) {
  // A POSIX rule that needs no zone database: five hours west of UTC, with daylight saving from
  // the second Sunday in March to the first in November. POSIX counts hours west as positive, the
  // reverse of offsetSec.
  Use("EST5EDT,M3.2.0,M11.1.0");
  Instant winter = FromUnixLocal(1704207845, 5'000'000);  // 2024-01-02T15:04:05Z
  EXPECT_EQ(winter.offsetSec, -5 * 3600);
  EXPECT_EQ(FormatRFC3339Millis(winter), "2024-01-02T10:04:05.005-05:00");
  // The instant is passed in UTC, yet 15:04:05 comes out as 10:04:05: this formatter converts to
  // local time itself.
  EXPECT_EQ(FormatClassicLogTime(FromUnixUTC(1704207845)), "2024/01/02 10:04:05");
  // InLocal only swaps the offset for the one in force on that date; the point in time stays the
  // same.
  Instant summer = FromUnixUTC(1719748800).InLocal();  // 2024-06-30T12:00:00Z
  EXPECT_EQ(summer.offsetSec, -4 * 3600);
  EXPECT_EQ(summer.unixSec, 1719748800);
  EXPECT_EQ(timestampString(summer), "20240630_080000");
  EXPECT_EQ(nano(summer), "2024-06-30T08:00:00-04:00");

  Use("UTC0");
  EXPECT_EQ(nano(FromUnixLocal(0)), "1970-01-01T00:00:00Z");
  Instant now = Now();
  EXPECT_EQ(now.offsetSec, 0);
  // This bound lies in November 2023, so the test needs a machine whose clock is set later than
  // that.
  EXPECT_GT(now.unixSec, 1'700'000'000);
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1'000'000'000);
}

// Rounds toward negative infinity for every sign combination.
TEST(InstantTest, FloorDiv) {
  // Built-in division cuts toward zero and would give -3 for -7 / 2. An exact quotient such as -6
  // / 2 must not be lowered further. The checks run while compiling, so FloorDiv has to stay
  // constexpr.
  static_assert(FloorDiv(7, 2) == 3 && FloorDiv(-7, 2) == -4 && FloorDiv(7, -2) == -4);
  static_assert(FloorDiv(-7, -2) == 3 && FloorDiv(-6, 2) == -3 && FloorDiv(0, 5) == 0);
  // One nanosecond before a full second belongs to the second before it, which is what keeps nsec
  // from going negative.
  EXPECT_EQ(FloorDiv(-1, 1'000'000'000), -1);
}

}  // namespace
}  // namespace plumet
