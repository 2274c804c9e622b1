// SPDX-License-Identifier: MIT
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::literals;

namespace plumet {
namespace {

// Compares Quote with the exact text expected for a table of byte strings, then checks that
// AppendQuoted extends a string in place. Inputs are views with an explicit length, so a NUL byte
// in the middle does not end one.
struct Case {
  std::string_view in;
  std::string_view want;
};

// Expected texts are Go's strconv.Quote output for the same bytes.
TEST(QuoteTest, MatchesGoQuote) {
  const Case cases[] = {
      {""sv, "\"\""sv},
      {"plain text"sv, "\"plain text\""sv},
      {"say \"hi\""sv, "\"say \\\"hi\\\"\""sv},
      {"back\\slash"sv, "\"back\\\\slash\""sv},
      {"\007\010\014\012\015\011\013"sv, "\"\\a\\b\\f\\n\\r\\t\\v\""sv},
      {"\000\001\033\177"sv, "\"\\x00\\x01\\x1b\\x7f\""sv},
      {"café ñ 日本語"sv, "\"café ñ 日本語\""sv},
      {"\302\240nbsp"sv, "\"\\u00a0nbsp\""sv},
      {"soft\302\255hyphen"sv, "\"soft\\u00adhyphen\""sv},
      {"\302\205next"sv, "\"\\u0085next\""sv},
      {"\342\200\213zw\342\200\217"sv, "\"\\u200bzw\\u200f\""sv},
      {"\342\200\250\342\200\251"sv, "\"\\u2028\\u2029\""sv},
      {"\357\273\277bom"sv, "\"\\ufeffbom\""sv},
      {"\356\200\200private"sv, "\"\\ue000private\""sv},
      {"😀 smile"sv, "\"😀 smile\""sv},
      {"\363\260\200\200 plane15"sv, "\"\\U000f0000 plane15\""sv},
      {"\364\217\277\277"sv, "\"\\U0010ffff\""sv},
      {"\377"sv, "\"\\xff\""sv},
      {"a\303"sv, "\"a\\xc3\""sv},
      {"\303("sv, "\"\\xc3(\""sv},
      {"\342\202"sv, "\"\\xe2\\x82\""sv},
      {"\355\240\200"sv, "\"\\xed\\xa0\\x80\""sv},
      {"\300\257"sv, "\"\\xc0\\xaf\""sv},
      {"\364\220\200\200"sv, "\"\\xf4\\x90\\x80\\x80\""sv},
      {"�"sv, "\"�\""sv},
      {"\315\270unassigned"sv, "\"\\u0378unassigned\""sv},
      {"\343\200\200ideo"sv, "\"\\u3000ideo\""sv},
      {"\342\201\240wj"sv, "\"\\u2060wj\""sv},
      {"\363\240\200\201tag"sv, "\"\\U000e0001tag\""sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << Quote(c.in);
  }
}

TEST(QuoteTest, AppendKeepsPrefix) {
  std::string out = "x=";
  AppendQuoted(out, "a\tb");
  AppendQuoted(out, "");
  // No separator is added between calls, and an empty input still appends its two quotes.
  EXPECT_EQ(out, R"(x="a\tb""")");
}

}  // namespace
}  // namespace plumet
