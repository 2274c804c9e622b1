// SPDX-License-Identifier: MIT
// The analysis of big reads, decoded on a second thread: results, console text
// and log records must match reading in small pieces, and stops and errors
// must land at the same line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/analysis.h"
#include "support/testutil.h"

namespace plumet {
namespace {

struct Outcome {
  Status status;
  std::string text, log;
  int64_t good = 0, bad = 0;
  std::vector<std::string> passed, failed;
  size_t bytesRead = 0;
  bool hasTimes = false;
};

// Piece sizes: whole blocks and uneven big reads go through the decode
// thread; 4096-byte reads are decoded in line.
constexpr size_t kWhole = size_t{1} << 30;
constexpr size_t kPieces[] = {kWhole, 300001, 4096};

Outcome analyze(const std::string& in, size_t chunk, bool failAtEnd = false) {
  StringWriter text;
  StringWriter logText;
  Logger logger{Logger::Options{Level::Debug, false, Logger::Format::Text}, logText};
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  a.ShowProgress = true;
  a.ShowFailures = true;
  testing::StringReader r(in, chunk, failAtEnd ? "read failed" : "");
  Outcome o;
  o.status = a.Analyze(r);
  o.text = text.str();
  // Log records without their times.
  std::string log = logText.str();
  for (size_t pos = 0; pos < log.size();) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    std::string_view rec(log.data() + pos, eol - pos);
    if (rec.starts_with("time=")) rec.remove_prefix(std::min(rec.find(' ') + 1, rec.size()));
    o.log.append(rec).push_back('\n');
    pos = eol + 1;
  }
  o.good = a.GoodJSONLines;
  o.bad = a.NonJSONLines;
  for (TestId id : a.Passed) o.passed.emplace_back(a.TestName(id));
  for (TestId id : a.Failed) o.failed.emplace_back(a.TestName(id));
  o.bytesRead = r.Consumed();
  o.hasTimes = a.HasTestTimes();
  return o;
}

std::string ev(std::string_view action, std::string_view test, std::string_view output = "") {
  return "{\"Time\":\"2024-01-01T00:00:01Z\",\"Action\":\"" + std::string(action) +
         "\",\"Package\":\"p\",\"Test\":\"" + std::string(test) + "\",\"Output\":\"" +
         std::string(output) + "\"}\n";
}

// Events of tests T<first>.. until `in` reaches `size` bytes; line lengths
// vary up to 60,000 bytes so that lines straddle the read boundaries at many
// offsets. Returns the next test number.
int addEvents(std::string& in, size_t size, int first) {
  int i = first;
  for (; in.size() < size; i++) {
    std::string t = "T" + std::to_string(i);
    size_t len = (i % 23 == 0) ? 60000 : static_cast<size_t>(i * 131 % 2000);
    in += ev("output", t, std::string(len, static_cast<char>('a' + i % 26)) + "\\n");
    in += ev(i % 7 == 0 ? "fail" : "pass", t);
  }
  return i;
}

TEST(AnalysisPipeline, BigReadsMatchSmallReads) {
  std::string in;
  int next = 0;
  // Non-JSON lines, CRLF endings and a last line without LF among the events.
  for (int k = 0; k < 5; k++) {
    next = addEvents(in, in.size() + (900u << 10), next);
    in += "plain text " + std::to_string(k) + "\r\n";
    in += "{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"C" + std::to_string(k) + "\"}\r\n";
  }
  in += "tail without LF";
  Outcome want = analyze(in, 1000);
  ASSERT_TRUE(want.status);
  ASSERT_EQ(want.bad, 6);
  ASSERT_GT(want.failed.size(), 10u);
  for (size_t chunk : kPieces) {
    Outcome got = analyze(in, chunk);
    ASSERT_TRUE(got.status) << chunk;
    EXPECT_EQ(got.good, want.good) << chunk;
    EXPECT_EQ(got.bad, want.bad) << chunk;
    EXPECT_EQ(got.passed, want.passed) << chunk;
    EXPECT_EQ(got.failed, want.failed) << chunk;
    EXPECT_TRUE(got.text == want.text) << chunk;
    EXPECT_TRUE(got.log == want.log) << chunk;
  }
}

// The 101st non-JSON line stops the analysis in the middle of a big stream:
// nothing after it is applied and reading stops soon.
TEST(AnalysisPipeline, EarlyStopWithInputPending) {
  std::string in;
  int next = addEvents(in, 2500u << 10, 0);
  for (int i = 0; i <= 100; i++) in += "junk " + std::to_string(i) + "\n";
  addEvents(in, in.size() + (8u << 20), next);
  Outcome want = analyze(in, 1000);
  ASSERT_FALSE(want.status);
  for (size_t chunk : kPieces) {
    Outcome got = analyze(in, chunk);
    ASSERT_FALSE(got.status) << chunk;
    EXPECT_EQ(got.status.error().message(), "too many non JSON lines");
    EXPECT_EQ(got.bad, 101);
    EXPECT_EQ(got.good, want.good);
    EXPECT_EQ(got.passed, want.passed);
    EXPECT_TRUE(got.text.ends_with("junk 99\njunk 100\n"));
    EXPECT_TRUE(got.text == want.text);
    EXPECT_FALSE(got.hasTimes);
    EXPECT_LE(got.bytesRead, 5u << 20) << chunk;
  }
}

// A read error after many complete lines and a partial one: all of them are
// applied, then the error is reported.
TEST(AnalysisPipeline, ReadErrorAfterCompleteLines) {
  std::string in;
  int next = addEvents(in, 3u << 20, 0);
  in += ev("pass", "Last" + std::to_string(next));
  in.pop_back();  // the last line has no LF
  for (size_t chunk : kPieces) {
    Outcome got = analyze(in, chunk, true);
    ASSERT_FALSE(got.status) << chunk;
    EXPECT_EQ(got.status.error().message(), "read failed");
    EXPECT_TRUE(got.hasTimes);
    ASSERT_FALSE(got.passed.empty());
    EXPECT_EQ(got.passed.back(), "Last" + std::to_string(next));
    EXPECT_EQ(got.good, 2 * next + 1);
    EXPECT_NE(got.log.find("error reading from subprocess stdout"), std::string::npos);
  }
}

// A line over the length limit ends the stream right before it, wherever it
// lies relative to the reads (the offsets put its start and its end on both
// sides of the first 1 MiB boundary).
TEST(AnalysisPipeline, TooLongLineAtAnyOffset) {
  for (size_t before : {size_t{900} << 10, (size_t{1} << 20) - 30000, (size_t{1} << 20) - 100,
                        (size_t{1} << 20) + 5000, size_t{3} << 20}) {
    std::string in;
    int next = addEvents(in, before, 0);
    int64_t goodBefore = 2 * next;
    in += std::string(70000, 'x') + "\n";
    addEvents(in, in.size() + (3u << 20), next);
    for (size_t chunk : kPieces) {
      Outcome got = analyze(in, chunk);
      ASSERT_FALSE(got.status) << before << " " << chunk;
      EXPECT_EQ(got.status.error().message(), "bufio.Scanner: token too long");
      EXPECT_EQ(got.good, goodBefore) << before << " " << chunk;
      EXPECT_EQ(got.bad, 0);
      EXPECT_TRUE(got.hasTimes);
      EXPECT_NE(got.log.find("stdout scan done"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace plumet
