// SPDX-License-Identifier: MIT
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace plumet {
namespace {

// Expected texts are Go's strconv.Atoi on a 32-bit platform and
// strconv.ParseInt(s, 10, 64) for the same input, but for one choice: a bad
// character anywhere is invalid syntax (Go reports the range error when the
// digits before it already overflow).
TEST(StrconvParseInt, GoValuesAndErrors) {
  // The bits member picks the call made below: 32 passes the name "Atoi" that the error text must
  // carry, any other value takes the 64-bit form with its default name. A row's value is compared
  // only on success and its message only on failure, so the other one is a filler.
  struct Case {
    std::string in;
    int bits;
    bool ok;
    int64_t value;
    std::string message;
  };
  const std::string atoi = "strconv.Atoi: parsing ";
  const std::string parseInt = "strconv.ParseInt: parsing ";
  // The range rows sit on both sides of each limit: 2147483647 parses and 2147483648 does not,
  // while the negative side reaches one further, to -2147483648.
  const Case cases[] = {
      {"5", 32, true, 5, ""},
      {"+7", 32, true, 7, ""},
      {"-3", 32, true, -3, ""},
      {"0", 32, true, 0, ""},
      {"007", 32, true, 7, ""},
      {"2147483647", 32, true, 2147483647, ""},
      {"-2147483648", 32, true, -2147483647 - 1, ""},
      {"x", 32, false, 0, atoi + "\"x\": invalid syntax"},
      {"+", 32, false, 0, atoi + "\"+\": invalid syntax"},
      {"", 32, false, 0, atoi + "\"\": invalid syntax"},
      {" 1", 32, false, 0, atoi + "\" 1\": invalid syntax"},
      {"1_000", 32, false, 0, atoi + "\"1_000\": invalid syntax"},
      {"0x10", 32, false, 0, atoi + "\"0x10\": invalid syntax"},
      {"2147483648", 32, false, 0, atoi + "\"2147483648\": value out of range"},
      {"-2147483649", 32, false, 0, atoi + "\"-2147483649\": value out of range"},
      {"99999999999999999999999", 32, false, 0,
       atoi + "\"99999999999999999999999\": value out of range"},
      {"9223372036854775807", 64, true, INT64_MAX, ""},
      {"-9223372036854775808", 64, true, INT64_MIN, ""},
      {"1700000000", 64, true, 1700000000, ""},
      {"9223372036854775808", 64, false, 0,
       parseInt + "\"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, false, 0,
       parseInt + "\"-9223372036854775809\": value out of range"},
      {"99999999999999999999", 64, false, 0,
       parseInt + "\"99999999999999999999\": value out of range"},
      {"99999999999999999999x", 64, false, 0,
       parseInt + "\"99999999999999999999x\": invalid syntax"},
      {"2 3", 64, false, 0, parseInt + "\"2 3\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = c.bits == 32 ? ParseInt(c.in, 32, "Atoi") : ParseInt(c.in, 64);
    // A row with the wrong outcome ends the whole test, so past this point r and c.ok agree.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), c.message);
      // Syntax and range failures share one kind; only the message tells them apart.
      EXPECT_TRUE(r.error().Is(ErrorKind::parse));
    }
  }
}

// Case is ignored even in mixed words such as "FaLsE", which Go's ParseBool refuses. Spaces around
// a word and partial words such as "tr" are errors.
TEST(StrconvParseBool, Words) {
  struct Case {
    std::string in;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},       {"T", true, true},
      {"true", true, true},   {"TRUE", true, true},    {"True", true, true},
      {"0", true, false},     {"f", true, false},      {"F", true, false},
      {"false", true, false}, {"FaLsE", true, false},  {"", false, false},
      {"yes", false, false},  {"no", false, false},    {"on", false, false},
      {"off", false, false},  {" true", false, false}, {"true ", false, false},
      {"2", false, false},    {"tr", false, false},
  };
  for (const Case& c : cases) {
    Result<bool> r = parseBool(c.in);
    // A mismatch here does not stop the loop, so the branch below tests r itself before reading
    // its value.
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.in;
    } else {
      EXPECT_TRUE(r.error().Is(ErrorKind::badBool)) << c.in;
      // The text does not quote the input, unlike the integer errors.
      EXPECT_EQ(r.error().message(), "bad boolean string");
    }
  }
}

}  // namespace
}  // namespace plumet
