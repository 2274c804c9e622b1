// SPDX-License-Identifier: MIT
#include "run/reports.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace plumet {
namespace {

// Runs event streams through the analysis and compares the slow-test and failure reports with
// their exact text. The constructor finishes Analyze, so a test only has to print; reports land in
// `text`, and write errors go through `logger` into `logText`. `logText` must be declared before
// `logger`, which is initialised from it. The analysis holds pointers to members of the same
// object, so a Fixture must stay where it was built.
struct Fixture {
  testing::FakeWriter text;
  StringWriter logText;
  Logger logger{Logger::Options{Level::Info, false, Logger::Format::Text}, logText};
  TestAnalysis a;
  explicit Fixture(std::string stream) {
    text.message = "broken pipe";
    a.TextOut = &text;
    a.Logger = &logger;
    testing::StringReader r(std::move(stream));
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(a.Analyze(r));
  }
};

// A test of `pkg` that runs for `ms` milliseconds.
std::string timedTest(const std::string& pkg, const std::string& test, int ms,
                      const std::string& result = "pass") {
  // The end time is the start plus `ms`, split by hand: 123456 becomes 00:02:03.456. Minutes do
  // not carry into hours, so `ms` has to stay below one hour.
  return fmt::format(
      "{{\"Time\":\"2024-01-01T00:00:00Z\",\"Action\":\"run\",\"Package\":\"{0}\",\"Test\":\"{1}\"}"
      "}\n"
      "{{\"Time\":\"2024-01-01T00:{2:02}:{3:02}.{4:03}Z\",\"Action\":\"{5}\",\"Package\":\"{0}\","
      "\"Test\":"
      "\"{1}\"}}\n",
      pkg, test, ms / 60000, ms / 1000 % 60, ms % 1000, result);
}

TEST(ReportsSlow, NothingWithoutTests) {
  Fixture f("{\"Action\":\"output\",\"Package\":\"p\",\"Output\":\"ok\\n\"}\n");
  PrintSlows(f.a);
  EXPECT_EQ(f.text.got, "");
  EXPECT_TRUE(SlowTests(f.a).empty());
  EXPECT_TRUE(SlowPackages(f.a).empty());
}

TEST(ReportsSlow, TopTwentyTestsAndTenPackages) {
  std::string stream;
  // 25 tests over 12 packages exceed both print limits. The times run from 1.00 to 1.24 seconds
  // with no two alike, so the order is fixed.
  for (int i = 0; i < 25; i++)
    stream +=
        timedTest(fmt::format("pkg{:02}", i % 12), fmt::format("Test{:02}", i), 1000 + 10 * i);
  stream += timedTest("pkg00", "Test00/sub", 500);  // a subtest: listed, not added to its package
  Fixture f(stream);
  PrintSlows(f.a);
  std::string want = "# slow tests\n";
  // Slowest first, 24 down to 5 makes twenty lines; Test00 to Test04 and the half-second subtest
  // fall off the end.
  for (int i = 24; i >= 5; i--)
    want += fmt::format("{:.2f}s\tpkg{:02} Test{:02}\n", 1 + 0.01 * i, i % 12, i);
  want += "# slow packages\n";
  // Packages 0..11 hold tests i, i+12 (and i+24 for package 0).
  std::vector<std::pair<double, int>> pk;
  for (int p = 0; p < 12; p++) {
    double s = 0;
    // Package 0 sums 1.00 + 1.12 + 1.24 = 3.36, without the subtest's 0.5; package 11 sums 1.11 +
    // 1.23 = 2.34.
    for (int i = p; i < 25; i += 12) s += 1 + 0.01 * i;
    pk.push_back({s, p});
  }
  // Sorting through reverse iterators puts the largest sum first. The two packages cut from the
  // report are 2 and 1, with 2.16 and 2.14.
  std::sort(pk.rbegin(), pk.rend());
  for (int i = 0; i < 10; i++)
    want += fmt::format("{:.2f}s\tpkg{:02}\n", pk[i].first, pk[i].second);
  EXPECT_EQ(f.text.got, want);
  auto tests = SlowTests(f.a);
  // The limits belong to the printed report: SlowTests returns all 25 tests and the subtest, and
  // SlowPackages all 12 packages.
  ASSERT_EQ(tests.size(), 26u);
  EXPECT_EQ(tests.back().TestKey, std::string("pkg00\x1eTest00/sub"));
  EXPECT_EQ(tests.back().Seconds, 0.5);
  EXPECT_EQ(SlowPackages(f.a).size(), 12u);
}

TEST(ReportsSlow, NumberFormat) {
  // 0.125 is exactly half way and rounds to even, as printf does.
  Fixture f(timedTest("p", "TestX", 1500) + timedTest("q", "TestBig", 123456) +
            timedTest("r", "TestTie", 125));
  PrintSlows(f.a);
  EXPECT_EQ(f.text.got,
            "# slow tests\n123.46s\tq TestBig\n1.50s\tp TestX\n0.12s\tr TestTie\n"
            "# slow packages\n123.46s\tq\n1.50s\tp\n0.12s\tr\n");
}

TEST(ReportsSlow, WriteFailureEndsReport) {
  // The report fails on its first, second or third write. What got through before is nothing, the
  // 13-byte heading, or the heading and the 14-byte test line, 27 bytes in all.
  for (int failAt : {1, 2, 3}) {
    Fixture f(timedTest("p", "TestX", 1500, "fail"));
    f.text.writesLeft = failAt - 1;
    PrintSlows(f.a);
    std::string log = f.logText.str();
    // A single newline means a single log record: the report stops at the first failed write
    // instead of logging an error for each later line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("level=ERROR msg=\"output error\" file="), std::string::npos) << log;
    EXPECT_NE(log.find("reports.cpp line="), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" err=\"broken pipe\"\n")) << log;
    EXPECT_EQ(f.text.got, std::string("# slow tests\n1.50s\tp TestX\n")
                              .substr(0, failAt == 1   ? 0
                                         : failAt == 2 ? 13
                                                       : 27));
    // The failure report still prints.
    f.text.writesLeft.reset();
    f.text.got.clear();
    PrintFailuresShort(f.a);
    EXPECT_EQ(f.text.got, "--- FAIL p TestX\n");
  }
}

TEST(ReportsFailures, FailedTestsAndBuildOutput) {
  // TestA fails twice in this stream and is printed twice, since failures are listed in order of
  // arrival and not merged. The package's own FAIL output is left out, while build output follows
  // the BUILD FAILED line.
  std::string stream =
      timedTest("p", "TestA", 10, "fail") + timedTest("p", "TestB", 10, "fail") +
      "{\"Action\":\"fail\",\"Package\":\"p\",\"Test\":\"TestA\"}\n"
      "{\"Action\":\"output\",\"Package\":\"p\",\"Output\":\"FAIL\\n\"}\n"
      "{\"ImportPath\":\"q\",\"Action\":\"build-output\",\"Output\":\"# q\\n\"}\n"
      "{\"ImportPath\":\"q\",\"Action\":\"build-output\",\"Output\":\"x.go:1: bad\\n\"}\n"
      "{\"ImportPath\":\"q\",\"Action\":\"build-fail\"}\n";
  Fixture f(stream);
  PrintFailuresShort(f.a);
  EXPECT_EQ(
      f.text.got,
      "--- FAIL p TestA\n--- FAIL p TestB\n--- FAIL p TestA\nBUILD FAILED\n# q\nx.go:1: bad\n");

  Fixture quiet("{\"Action\":\"build-fail\"}\n");
  PrintFailuresShort(quiet.a);
  EXPECT_EQ(quiet.text.got, "BUILD FAILED\n");

  Fixture broken(stream);
  // With one write allowed, the first failure line gets out and the second one fails, which ends
  // the report and logs the error.
  broken.text.writesLeft = 1;
  PrintFailuresShort(broken.a);
  EXPECT_EQ(broken.text.got, "--- FAIL p TestA\n");
  EXPECT_NE(broken.logText.str().find("msg=\"output error\""), std::string::npos);
}

}  // namespace
}  // namespace plumet
