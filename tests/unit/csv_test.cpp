// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/csv_field.h"
#include "summary/csv_rows.h"
#include "summary/outputs.h"
#include "summary/stats.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::Analysed;

using testing::EventLine;

std::string csv(const TestAnalysis& a) {
  StringWriter w;
  EXPECT_TRUE(PrintStatsCSV(a, w).has_value());
  return w.str();
}

// The oracle: C's printf with "%0.3f", the column cut at 63 bytes.
std::string fixed3(double v) {
  char buf[400];
  // snprintf returns the length of the full text. 1e300 gives 301 digits, a dot and three
  // decimals, 305 bytes in all, which fit the buffer and are then cut to 63.
  int n = std::snprintf(buf, sizeof buf, "%0.3f", v);
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), 63));
}

TEST(SummarySeconds, MatchesPrintfRounding) {
  std::vector<double> vs = {0.0,    -0.0,    0.0005, 0.0015,   0.0025,     1.0005, 2.5e-4,
                            1e-300, 5e-324,  0.9995, 999.9995, 1e11,       1e12,   1e15,
                            1e300,  -1.2345, NAN,    INFINITY, 123456.789, 4.35};
  // Exact ties and their neighbours: k/2000 is a tie at three decimals
  // whenever it is exact in binary.
  for (int k = 0; k < 4000; ++k) {
    // A multiple of 1/2048 is exact in binary, so k = 128 gives exactly 0.0625, halfway between
    // 0.062 and 0.063. printf takes the even 0.062, while the next double above must give 0.063.
    double t = k / 2048.0;
    vs.push_back(t);
    vs.push_back(std::nextafter(t, 0.0));
    vs.push_back(std::nextafter(t, 1e9));
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> small(0, 5), big(0, 1e12);
  for (int i = 0; i < 200000; ++i) {
    vs.push_back(small(rng));
    vs.push_back(big(rng));
    // The shift keeps 53 random bits, as many as a double holds, and ldexp divides them by up to
    // 2^79. The values run from whole numbers near 2^53 to fractions below 2^-26, with no rounding
    // on the way.
    vs.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
  }
  for (double v : vs) {
    std::string got;
    AppendSeconds(got, v);
    ASSERT_EQ(got, fixed3(v)) << v;
  }
}

TEST(CsvSummary, EmptyAnalysisGivesHeaderOnly) {
  Analysed an("");
  EXPECT_EQ(csv(an.a), "TestPackage,TestName,Result,Seconds\n");
}

TEST(CsvSummary, RowsInKeyOrderWithResultsAndSeconds) {
  std::string s;
  s += EventLine("2025-03-04T10:00:00Z", "run", "m/b", "TestZ");
  s += EventLine("2025-03-04T10:00:01.23456Z", "pass", "m/b", "TestZ");
  s += EventLine("2025-03-04T10:00:00Z", "run", "m/a-x", "TestA");
  s += EventLine("2025-03-04T10:00:02Z", "fail", "m/a-x", "TestA");
  s += EventLine("2025-03-04T10:00:00Z", "run", "m/a", "TestB");
  // A test with no closing event still gets a row, with an empty result and zero seconds.
  s += EventLine("2025-03-04T10:00:00Z", "output", "m/a", "TestB");
  s += EventLine("2025-03-04T10:00:00Z", "run", "m/a", "TestA/sub");
  s += EventLine("2025-03-04T10:00:00.0005Z", "skip", "m/a", "TestA/sub");
  // The result stays skip although a pass follows, but the time moves on: 0.0015 rounds to 0.002,
  // where the skip's own 0.0005 would give 0.001.
  s += EventLine("2025-03-04T10:00:00.0015Z", "pass", "m/a", "TestA/sub");
  // An event with no test name is about the package and makes no row.
  s += EventLine("2025-03-04T10:00:03Z", "pass", "m/a", "");
  Analysed an(s);
  EXPECT_EQ(csv(an.a),
            "TestPackage,TestName,Result,Seconds\n"
            "m/a,TestA/sub,skip,0.002\n"
            "m/a,TestB,,0.000\n"
            "m/a-x,TestA,fail,2.000\n"
            "m/b,TestZ,pass,1.235\n");
}

TEST(CsvSummary, FieldQuoting) {
  // The name goes into the event as JSON text, and the field is what the CSV must hold once it is
  // decoded. Quotes are needed for a comma, a quote, CR, LF, leading white space (Unicode spaces
  // too) and a field that is just a backslash and a dot. Trailing space, semicolon and apostrophe
  // need none.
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
    Analysed an(EventLine("", "run", "p", c.name));
    EXPECT_EQ(csv(an.a), "TestPackage,TestName,Result,Seconds\np," + c.field + ",,0.000\n")
        << c.name;
  }
}

TEST(CsvSummary, QuotingFoundAtEveryPositionOfLongNames) {
  // Long fields are scanned a word at a time.
  for (char c : {',', '"', '\r', '\n', ';'}) {
    for (size_t pos = 1; pos < 20; ++pos) {
      // The field has 21 bytes whatever pos is, so the special byte moves through two 8-byte words
      // and into the rest behind them.
      std::string f = std::string(pos, 'a') + c + std::string(20 - pos, 'b');
      std::string got;
      AppendCSVField(got, f);
      // The semicolon is the control: it is not special, so the field must come out unchanged.
      if (c == ';') {
        EXPECT_EQ(got, f);
      } else {
        std::string inner = f;
        if (c == '"') inner.insert(pos, 1, '"');
        EXPECT_EQ(got, "\"" + inner + "\"") << int(c) << " at " << pos;
      }
    }
  }
}

TEST(CsvSummary, WriteFailureStopsAtLastFullBuffer) {
  std::string s;
  for (int i = 0; i < 400; ++i) {
    s += EventLine("", "pass", "example.com/some/long/package/path",
                   "TestNumber" + std::to_string(1000 + i));
  }
  Analysed an(s);
  std::string all = csv(an.a);
  // There must be more than three buffers, so that the write refused below is a full one from the
  // middle and not the last.
  ASSERT_GT(all.size(), 3 * 4096u);

  testing::FakeWriter w;
  w.byteLimit = 2 * 4096 + 100;
  auto st = PrintStatsCSV(an.a, w);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(w.got, all.substr(0, 2 * 4096));
  // The refused third write is listed as well, and nothing is tried after it, though much of the
  // text remains.
  EXPECT_EQ(w.Sizes(), (std::vector<size_t>{4096, 4096, 4096}));

  // A failure of the last write-out alone is reported too.
  testing::FakeWriter tail;
  // This is the size rounded down to whole buffers: each full write fits, and only the rest at the
  // end is refused.
  tail.byteLimit = all.size() / 4096 * 4096;
  EXPECT_FALSE(PrintStatsCSV(an.a, tail).has_value());
  EXPECT_EQ(tail.got, all.substr(0, all.size() / 4096 * 4096));
}

TEST(CsvSummary, RowsGoOutAsABufferedWriterWritesThem) {
  // Rows of 22 + n bytes ("ex/p,", the name "Test" + a letter + n x's,
  // ",pass,0.000\n") after the 36-byte header. Each case lists the writes a
  // 4,096-byte buffered writer makes of them: a row that does not fit fills
  // the buffer, which goes out, and the rest stays; a row that finds the
  // buffer empty and does not fit goes out whole.
  struct Case {
    std::vector<size_t> xs;
    std::vector<size_t> writes;
  } cases[] = {
      {{10}, {68}},
      {{5000, 10}, {4096, 994}},             // 36 + 5022 + 32 = 5090
      {{4038, 9000, 10}, {4096, 9022, 32}},  // 36 + 4060 fills the buffer exactly
      {{4038}, {4096}},                      // a full buffer goes out at the end only
      {{4038, 0}, {4096, 22}},
      {{8170, 10}, {4096, 4132, 32}},  // the 4,132 left of 8,192 go out whole
  };
  for (const Case& c : cases) {
    std::string s;
    for (size_t i = 0; i < c.xs.size(); ++i) {
      // The letters a, b and c keep the rows in the order of xs, because rows are sorted by test
      // name.
      std::string name =
          "Test" + std::string(1, static_cast<char>('a' + i)) + std::string(c.xs[i], 'x');
      s += EventLine("", "pass", "ex/p", name);
    }
    Analysed an(s);
    testing::FakeWriter w;
    ASSERT_TRUE(PrintStatsCSV(an.a, w).has_value());
    EXPECT_EQ(w.Sizes(), c.writes) << c.xs[0];
    EXPECT_EQ(w.got, csv(an.a));
  }
}

}  // namespace
}  // namespace plumet

namespace plumet {
namespace {

struct OutputRun {
  // Must stay ahead of logger, which is built on it: members are initialised in the order they are
  // declared.
  StringWriter logOut;
  Logger logger{Logger::Options{Level::Debug, false, Logger::Format::Json}, logOut};
  SummaryRequest ob;
  // The request points at the logger in this same object, so a copy of the object would still log
  // through the first one.
  OutputRun() { ob.log = &logger; }
  bool logged(const std::string& s) const { return logOut.str().find(s) != std::string::npos; }
};

// Each test takes one second, in a zone other than UTC, so a time rewritten to UTC would show up
// in the JSON.
std::string manyTests(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += EventLine("2025-03-04T10:00:00+01:00", "run", "example.com/pkg",
                   "Test" + std::to_string(i));
    s += EventLine("2025-03-04T10:00:01+01:00", "pass", "example.com/pkg",
                   "Test" + std::to_string(i));
  }
  return s;
}

TEST(SummaryOutputs, CsvAndJsonFilesPlainAndGzip) {
  testing::TempDir dir;
  Analysed an(manyTests(300));
  std::string wantCSV = csv(an.a);
  for (const char* name : {"s.csv", "s.csv.gz"}) {
    OutputRun run;
    run.ob.csvOutPath = dir.Path(name);
    // The JSON name ends in .json both times, so that file stays plain even beside a .csv.gz.
    run.ob.jsonOutPath = dir.Path(std::string(name) + ".json");
    EXPECT_TRUE(maybeDoCSVOut(run.ob, an.a).has_value());
    EXPECT_TRUE(maybeDoJSONOut(run.ob, an.a).has_value());
    std::string got = dir.Read(name);
    EXPECT_EQ(std::string_view(name).ends_with(".gz") ? testing::Gunzip(got) : got, wantCSV);
    std::string json = dir.Read(std::string(name) + ".json");
    EXPECT_TRUE(json.starts_with("{\"packages\":{\"example.com/pkg\":{\"tests\":[{\"name\":\"Test"))
        << json.substr(0, 100);
    EXPECT_TRUE(
        json.ends_with("\"tags\":null,\"start\":\"2025-03-04T10:00:00+01:00\",\"finish\":\"2025-03-"
                       "04T10:00:01+01:00\"}\n"));
    EXPECT_TRUE(run.logged(R"("msg":"wrote","name":"csv-out","path":")" + dir.Path(name) + "\"}"));
    EXPECT_TRUE(
        run.logged(R"("msg":"wrote","name":"json-out","path":")" + dir.Path(name) + ".json\"}"));
    EXPECT_FALSE(run.logged("ERROR"));
  }
}

TEST(SummaryOutputs, DiskFull) {
  // A failed write is reported wherever it happens, the last write-out of
  // a small CSV included, and no "wrote" follows it.
  Analysed small(manyTests(2));
  Analysed big(manyTests(300));
  // Two tests give about 100 bytes, which reach the file only at the last write-out. 300 tests
  // give over 10,000 and fail at a full buffer already.
  for (const Analysed* an : {&small, &big}) {
    OutputRun run;
    // On Linux /dev/full opens like a normal file, but each write to it fails with no space left.
    // The error thus comes from writing, not from creating.
    run.ob.csvOutPath = "/dev/full";
    EXPECT_FALSE(maybeDoCSVOut(run.ob, an->a).has_value());
    EXPECT_TRUE(run.logged(R"("level":"ERROR","msg":"error printing stats csv","err":")"))
        << run.logOut.str();
    EXPECT_FALSE(run.logged("wrote")) << run.logOut.str();
  }

  OutputRun c;
  c.ob.jsonOutPath = "/dev/full";
  EXPECT_FALSE(maybeDoJSONOut(c.ob, small.a).has_value());
  EXPECT_TRUE(c.logged(R"("level":"ERROR","msg":"error encoding stats json","err":")"))
      << c.logOut.str();
  EXPECT_FALSE(c.logged("wrote")) << c.logOut.str();
}

TEST(SummaryOutputs, UncreatableFiles) {
  testing::TempDir dir;
  Analysed an(manyTests(1));
  // A directory stands in place of the output file: d.json for the JSON path, and d, made further
  // down, for the CSV path.
  ASSERT_EQ(mkdir(dir.Path("d.json").c_str(), 0700), 0);
  // csv path; the json path is the same with ".json" added.
  std::vector<std::string> paths = {dir.Path("missing/s.csv"), dir.Path("d")};
  // Root may write to a directory whatever its mode, so the read-only case would not fail for it.
  if (geteuid() != 0) {
    std::string ro = dir.Path("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
    paths.push_back(ro + "/s.csv");
  }
  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
  for (const std::string& p : paths) {
    OutputRun run;
    run.ob.csvOutPath = p;
    run.ob.jsonOutPath = p + ".json";
    EXPECT_FALSE(maybeDoCSVOut(run.ob, an.a).has_value());
    EXPECT_FALSE(maybeDoJSONOut(run.ob, an.a).has_value());
    EXPECT_TRUE(run.logged(R"("level":"ERROR","msg":"could not create csv output file","path":")" +
                           p + R"(","err":")"))
        << run.logOut.str();
    EXPECT_TRUE(run.logged(R"("level":"ERROR","msg":"could not create csv output file","path":")" +
                           p + R"(.json","err":")"));
    EXPECT_FALSE(run.logged("wrote"));
  }
}

}  // namespace
}  // namespace plumet
