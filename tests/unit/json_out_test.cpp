// SPDX-License-Identifier: MIT
#include "base/json_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "base/quote.h"

using namespace std::literals;

namespace plumet {
namespace {

// Expected texts are Go's encoding/json output for the same string, except
// that backspace and form feed use their short escapes.
TEST(JsonOutTest, Strings) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {""sv, "\"\""sv},
      {"plain"sv, "\"plain\""sv},
      {"q\"b\\s/"sv, "\"q\\\"b\\\\s/\""sv},
      {"<a href=\"x\">&amp;</a>"sv,
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""sv},
      {"\n\r\t"sv, "\"\\n\\r\\t\""sv},
      {"\x00\x01\x1f\x7f"sv, "\"\\u0000\\u0001\\u001f\x7f\""sv},
      {"é日本😀"sv, "\"é日本😀\""sv},
      {"\u2028\u2029x"sv, "\"\\u2028\\u2029x\""sv},
      {"\xff"sv, "\"\\ufffd\""sv},
      {"a\xc3"sv, "\"a\\ufffd\""sv},
      {"\xed\xa0\x80"sv, "\"\\ufffd\\ufffd\\ufffd\""sv},
      {"\xf4\x90\x80\x80z"sv, "\"\\ufffd\\ufffd\\ufffd\\ufffdz\""sv},
      {"�"sv, "\"�\""sv},
      {"TestA/<b>"sv, "\"TestA/\\u003cb\\u003e\""sv},
      {"\u0085\u00a0"sv, "\"\u0085\u00a0\""sv},
      {"\b\f\x0b"sv, R"("\b\f\u000b")"sv},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << Quote(c.in);
  }
}

TEST(JsonOutTest, EscapesFoundAtEveryPositionOfLongStrings) {
  // Long strings are scanned a word at a time: a byte that needs escaping
  // must be found wherever it lies. Its escape alone (a one-byte string)
  // is the reference.
  const std::string_view specials[] = {"\"",       "\\",   "<",  ">",    "&",
                                       "\x00"sv,   "\x1f", "\n", "\x80", "\xe2\x80\xa8",
                                       "\xc3\xa9", "\x7f", " ",  "~"};
  for (auto style : {JSONStringStyle::Document, JSONStringStyle::Log}) {
    for (std::string_view c : specials) {
      std::string alone;
      AppendJSONString(alone, c, style);
      const std::string_view inner = std::string_view(alone).substr(1, alone.size() - 2);
      // The special moves from 0 fillers before and 20 after to 19 before and 1 after, so it
      // starts at each offset within a word, and the three bytes of U+2028 also straddle a word
      // border.
      for (size_t pos = 0; pos < 20; ++pos) {
        std::string s(pos, 'a');
        s += c;
        s += std::string(20 - pos, 'b');
        std::string got;
        AppendJSONString(got, s, style);
        EXPECT_EQ(got, "\"" + std::string(pos, 'a') + std::string(inner) +
                           std::string(20 - pos, 'b') + "\"")
            << pos;
      }
    }
  }
}

TEST(JsonOutTest, StringAppendsToExistingText) {
  std::string out = "{\"name\":";
  AppendJSONString(out, "a&b");
  out += '}';
  EXPECT_EQ(out, R"({"name":"a\u0026b"})");
}

// Expected texts are Go's encoding/json output for the same float64.
TEST(JsonOutTest, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Neighbouring values pin the points where the notation changes: 1e-06 is written out as
  // 0.000001 but 9.99e-07 keeps an exponent, and 9.999999999999999e+20 gets all its digits but
  // 1e+21 does not. Positive exponents carry a plus sign, negative ones no leading zero.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {0.25, "0.25"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-06, "0.000001"},
      {9.99e-07, "9.99e-7"},
      {5e-07, "5e-7"},
      {1e-09, "1e-9"},
      {1e-07, "1e-7"},
      {1.23456789e+08, "123456789"},
      {1e+20, "100000000000000000000"},
      {1e+21, "1e+21"},
      {9.999999999999999e+20, "999999999999999900000"},
      {-1e+21, "-1e+21"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {0.3333333333333333, "0.3333333333333333"},
      {2.5e-05, "0.000025"},
      {123.456, "123.456"},
      {1e+100, "1e+100"},
      {-1e-100, "-1e-100"},
      {1.2345678901234567e+19, "12345678901234567000"},
      {1.234e-06, "0.000001234"},
      {100, "100"},
      {3e+15, "3000000000000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
  std::string out;
  // Negative zero compares equal to 0, so a writer has to look at the sign bit to produce the
  // minus.
  AppendJSONNumber(out, std::signbit(-0.0) ? -0.0 : 0.0);
  EXPECT_EQ(out, "-0");
}

TEST(JsonOutTest, NonFiniteNumbersWriteZero) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The x already in the string shows that the 0 is appended and earlier text is kept. JSON has
    // no spelling for these values.
    std::string out = "x";
    AppendJSONNumber(out, v);
    EXPECT_EQ(out, "x0");
  }
}

}  // namespace
}  // namespace plumet
