// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/outputs.h"
#include "summary/stats.h"
#include "support/testutil.h"

namespace plumet {
namespace {

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct Analysed {
  StringWriter text;
  StringWriter logOut;
  Logger logger{Logger::Options{}, logOut};
  TestAnalysis a;

  explicit Analysed(const std::string& lines) {
    a.TextOut = &text;
    a.Logger = &logger;
    StringReader r(lines);
    EXPECT_TRUE(a.Analyze(r).has_value());
  }
};

std::string event(std::string_view time, std::string_view action, std::string_view pkg,
                  std::string_view test) {
  std::string s = "{";
  if (!time.empty()) s += "\"Time\":\"" + std::string(time) + "\",";
  s += "\"Action\":\"" + std::string(action) + "\",\"Package\":\"" + std::string(pkg) + "\"";
  if (!test.empty()) s += ",\"Test\":\"" + std::string(test) + "\"";
  return s + "}\n";
}

// Accepts `limit` bytes in whole writes, then fails; records what it took.
class LimitedWriter final : public Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    writes.push_back(data.size());
    if (got.size() + data.size() > limit_) return Fail(ErrorKind::io, "write: no space left");
    got.append(data);
    return {};
  }
  std::string got;
  std::vector<size_t> writes;

 private:
  size_t limit_;
};

std::string csv(const TestAnalysis& a) {
  StringWriter w;
  EXPECT_TRUE(PrintStatsCSV(a, w).has_value());
  return w.str();
}

TEST(CsvSummary, EmptyAnalysisGivesHeaderOnly) {
  Analysed an("");
  EXPECT_EQ(csv(an.a), "TestPackage,TestName,Result,Seconds\n");
}

TEST(CsvSummary, RowsInKeyOrderWithResultsAndSeconds) {
  std::string s;
  s += event("2025-03-04T10:00:00Z", "run", "m/b", "TestZ");
  s += event("2025-03-04T10:00:01.23456Z", "pass", "m/b", "TestZ");
  s += event("2025-03-04T10:00:00Z", "run", "m/a-x", "TestA");
  s += event("2025-03-04T10:00:02Z", "fail", "m/a-x", "TestA");
  s += event("2025-03-04T10:00:00Z", "run", "m/a", "TestB");
  s += event("2025-03-04T10:00:00Z", "output", "m/a", "TestB");
  s += event("2025-03-04T10:00:00Z", "run", "m/a", "TestA/sub");
  s += event("2025-03-04T10:00:00.0005Z", "skip", "m/a", "TestA/sub");
  s += event("2025-03-04T10:00:00.0015Z", "pass", "m/a", "TestA/sub");
  s += event("2025-03-04T10:00:03Z", "pass", "m/a", "");
  Analysed an(s);
  EXPECT_EQ(csv(an.a),
            "TestPackage,TestName,Result,Seconds\n"
            "m/a,TestA/sub,skip,0.002\n"
            "m/a,TestB,,0.000\n"
            "m/a-x,TestA,fail,2.000\n"
            "m/b,TestZ,pass,1.235\n");
}

TEST(CsvSummary, FieldQuoting) {
  struct Case {
    std::string name, field;
  } cases[] = {
      {"TestA,b", "\"TestA,b\""},
      {"Test\\\"q\\\"", "\"Test\"\"q\"\"\""},  // JSON escapes for Test"q"
      {"Test\\r\\nx", "\"Test\r\nx\""},
      {" Test", "\" Test\""},
      {"\\u00a0Test", "\"\xc2\xa0Test\""},
      {"\\u3000Test", "\"\xe3\x80\x80Test\""},
      {"\\\\.", "\"\\.\""},
      {"\\\\.x", "\\.x"},
      {"Test x", "Test x"},
      {"Test\\u00a0", "Test\xc2\xa0"},
      {"T'x;y", "T'x;y"},
  };
  for (const Case& c : cases) {
    Analysed an(event("", "run", "p", c.name));
    EXPECT_EQ(csv(an.a), "TestPackage,TestName,Result,Seconds\np," + c.field + ",,0.000\n")
        << c.name;
  }
}

TEST(CsvSummary, WriteFailureStopsAtLastFullBuffer) {
  std::string s;
  for (int i = 0; i < 400; ++i) {
    s += event("", "pass", "example.com/some/long/package/path",
               "TestNumber" + std::to_string(1000 + i));
  }
  Analysed an(s);
  std::string all = csv(an.a);
  ASSERT_GT(all.size(), 3 * 4096u);

  LimitedWriter w(2 * 4096 + 100);
  auto st = PrintStatsCSV(an.a, w);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(w.got, all.substr(0, 2 * 4096));
  EXPECT_EQ(w.writes, (std::vector<size_t>{4096, 4096, 4096}));

  // A failure of the last write-out alone is not reported.
  LimitedWriter tail(all.size() / 4096 * 4096);
  EXPECT_TRUE(PrintStatsCSV(an.a, tail).has_value());
  EXPECT_EQ(tail.got, all.substr(0, all.size() / 4096 * 4096));
}

}  // namespace
}  // namespace plumet
