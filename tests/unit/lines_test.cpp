// SPDX-License-Identifier: MIT
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using Lines = std::vector<std::string>;

struct Split {
  Lines lines;
  LineStep end;
};

Split splitText(std::string_view text) {
  Split s;
  s.end = ForEachLine(text, [&](std::string_view l) {
    s.lines.emplace_back(l);
    return true;
  });
  return s;
}

// Every line of `text` through a LineReader fed `chunk` bytes a read.
Lines readAll(const std::string& text, size_t chunk, std::string failAtEnd = "") {
  testing::StringReader in(text, chunk, std::move(failAtEnd));
  LineReader r(in);
  Lines got;
  while (auto l = r.Next()) got.emplace_back(*l);
  return got;
}

// The same splitting over a whole text and over a reader, whatever the
// read sizes.
TEST(Lines, SplitAtLFDroppingOneCR) {
  const std::string longest(kMaxLine, 'x');
  const std::string crAtLimit = std::string(kMaxLine - 1, 'y') + "\r";
  struct Case {
    std::string text;
    Lines want;
    LineStep end;
  };
  const Case cases[] = {
      {"", {}, LineStep::end},
      {"\n", {""}, LineStep::end},
      {"a\nb", {"a", "b"}, LineStep::end},
      {"a\r\n\r\nb\r", {"a", "", "b"}, LineStep::end},
      {"a\r\r\n", {"a\r"}, LineStep::end},
      {"\rx\n", {"\rx"}, LineStep::end},
      {"a\n\n", {"a", ""}, LineStep::end},
      {longest + "\n" + longest, {longest, longest}, LineStep::end},
      {crAtLimit + "\nz", {crAtLimit.substr(0, kMaxLine - 1), "z"}, LineStep::end},
      // The CR counts toward the limit; the lines before a long one stand.
      {"a\n" + longest + "\r\nb\n", {"a"}, LineStep::tooLong},
      {"a\n" + longest + "x", {"a"}, LineStep::tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() < 20 ? c.text : std::to_string(c.text.size()) + " bytes");
    Split s = splitText(c.text);
    EXPECT_EQ(s.lines, c.want);
    EXPECT_EQ(s.end, c.end);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      if (chunk == 1 && c.text.size() > 1000) continue;
      EXPECT_EQ(readAll(c.text, chunk), c.want) << chunk;
    }
  }
}

TEST(Lines, StopsWhereAsked) {
  Lines got;
  EXPECT_EQ(ForEachLine("a\nb\nc",
                        [&](std::string_view l) {
                          got.emplace_back(l);
                          return l != "b";
                        }),
            LineStep::line);
  EXPECT_EQ(got, (Lines{"a", "b"}));
}

// A failing read ends the lines; its unfinished line is dropped.
TEST(Lines, ReadFailureDropsTheUnfinishedLine) {
  EXPECT_EQ(readAll("a\nb\nunfinished", 3, "boom"), (Lines{"a", "b"}));
}

// A line over the limit is not read to its end: an endless one ends the
// reading too.
TEST(Lines, LongLineStopsTheReading) {
  testing::StringReader in("a\n" + std::string(1 << 20, 'x') + "\nb\n", 4096);
  LineReader r(in);
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("a"));
  EXPECT_EQ(r.Next(), std::nullopt);
  EXPECT_LT(in.Consumed(), size_t{200000});
}

}  // namespace
}  // namespace plumet
