// SPDX-License-Identifier: MIT
// Tests left without a result, package lines and what `go test` says about
// packages that did not run, as the analysis and the console see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/analysis.h"
#include "run/build_output.h"
#include "run/reports.h"
#include "summary/ci_model.h"
#include "summary/outputs.h"
#include "support/analysed.h"

namespace plumet {
namespace {

using testing::EventLine;

const char* const kT = "2024-03-01T10:00:00Z";

// A Go 1.19 timeout: TestHang runs, the panic goes to its output, the
// package fails; TestQuick passed before. A panic of the package's own
// follows in another package.
std::string timeoutStream() {
  return EventLine(kT, "run", "p", "TestQuick") + EventLine(kT, "pass", "p", "TestQuick") +
         EventLine(kT, "run", "p", "TestHang") +
         EventLine(kT, "output", "p", "TestHang", "=== RUN   TestHang\\n") +
         EventLine(kT, "output", "p", "TestHang", "panic: test timed out after 3s\\n") +
         EventLine(kT, "output", "q", "", "other package\\n") +
         EventLine(kT, "output", "p", "", "FAIL\\tp\\t3.01s\\n") + EventLine(kT, "fail", "p", "") +
         EventLine(kT, "run", "q", "TestExit") +
         EventLine(kT, "output", "q", "TestExit", "=== RUN   TestExit\\n") +
         EventLine(kT, "output", "q", "", "panic: in a goroutine\\n") +
         EventLine(kT, "fail", "q", "");
}

TEST(Unfinished, FoundWhenThePackageEndsAndShownLikeFailures) {
  testing::Analysed r(timeoutStream());
  ASSERT_EQ(r.a.Unfinished.size(), 2u);
  EXPECT_EQ(r.a.TestName(r.a.Unfinished[0]), "TestHang");
  EXPECT_EQ(r.a.TestName(r.a.Unfinished[1]), "TestExit");
  EXPECT_EQ(r.text.str(), "");  // no live blocks without ShowFailures
  // The record keeps what the stream said: no result, no failure.
  EXPECT_TRUE(r.a.Failed.empty());
  EXPECT_EQ(r.a.FirstResult(r.a.Unfinished[0]), Outcome::Running);
  StringWriter csv;
  ASSERT_TRUE(PrintStatsCSV(r.a, csv));
  EXPECT_NE(csv.str().find("p,TestHang,,"), std::string::npos) << csv.str();

  PrintFailuresShort(r.a);
  EXPECT_EQ(r.text.str(), "--- FAIL p TestHang (unfinished)\n--- FAIL q TestExit (unfinished)\n");
}

// Each test's outcome and first result after the stream, against what the
// stream says of it: its events, and how its package ended.
TEST(TestOutcome, DecidedOnceFromTheEventsAndThePackagesEnd) {
  struct Case {
    std::vector<std::string> actions;  // the test's own, in order
    std::string pkgEnd;                // the package's own result; empty: none
    Outcome outcome;
    Outcome first;
  } cases[] = {
      {{"run", "pass"}, "pass", Outcome::Pass, Outcome::Pass},
      {{"run", "skip"}, "pass", Outcome::Skip, Outcome::Skip},
      {{"run", "fail"}, "fail", Outcome::Fail, Outcome::Fail},
      {{"run", "fail", "run", "pass"}, "fail", Outcome::Fail, Outcome::Fail},
      {{"run", "pass", "run", "fail"}, "fail", Outcome::Fail, Outcome::Pass},
      {{"run", "output"}, "fail", Outcome::Unfinished, Outcome::Running},
      {{"run", "output"}, "", Outcome::Unfinished, Outcome::Running},
      {{"run", "output"}, "pass", Outcome::Pass, Outcome::Running},
  };
  for (const Case& c : cases) {
    std::string s;
    for (const std::string& act : c.actions) s += EventLine(kT, act, "p", "TestX");
    if (!c.pkgEnd.empty()) s += EventLine(kT, c.pkgEnd, "p", "");
    testing::Analysed r(s);
    ASSERT_EQ(r.a.NumTests(), 1u);
    EXPECT_EQ(r.a.TestOutcome(0), c.outcome) << s;
    EXPECT_EQ(r.a.FirstResult(0), c.first) << s;
  }
  // The texts the record and the CSV write.
  EXPECT_EQ(ResultText(Outcome::Pass), "pass");
  EXPECT_EQ(ResultText(Outcome::Fail), "fail");
  EXPECT_EQ(ResultText(Outcome::Skip), "skip");
  for (Outcome o : {Outcome::Running, Outcome::Unfinished, Outcome::Flaky}) {
    EXPECT_EQ(ResultText(o), "");
  }
}

// While the stream goes on, a test without a result is running until its
// package ends.
TEST(TestOutcome, RunningWhileTheStreamGoesOn) {
  StringWriter text, logs;
  Logger logger(Logger::Options{}, logs);
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  struct Peek final : PackageObserver {
    std::vector<Outcome> seen;
    void PackageDone(const TestAnalysis& an, uint32_t) override {
      seen.push_back(an.TestOutcome(0));
      seen.push_back(an.TestOutcome(1));
    }
  } peek;
  a.OnPackageDone = &peek;
  std::string s = EventLine(kT, "run", "p", "TestA") + EventLine(kT, "run", "q", "TestB") +
                  EventLine(kT, "pass", "q", "TestB") + EventLine(kT, "pass", "q", "");
  testing::StringReader r(s);
  ASSERT_TRUE(a.Analyze(r).has_value());
  EXPECT_EQ(peek.seen, (std::vector<Outcome>{Outcome::Running, Outcome::Pass}));
  // The stream ended without p's own result: TestA was cut short.
  EXPECT_EQ(a.TestOutcome(0), Outcome::Unfinished);
}

TEST(Unfinished, LiveBlockHoldsTheTestsOutputAndThePackagesTrailingOutput) {
  StringWriter text, logs;
  Logger logger(Logger::Options{}, logs);
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  a.ShowFailures = true;
  testing::StringReader in(timeoutStream());
  ASSERT_TRUE(a.Analyze(in));
  EXPECT_EQ(text.str(),
            "--- FAIL: p TestHang\n=== RUN   TestHang\npanic: test timed out after 3s\n"
            "FAIL\tp\t3.01s\n"
            "--- FAIL: q TestExit\n=== RUN   TestExit\npanic: in a goroutine\n");
}

TEST(Unfinished, StreamEndFinishesPackagesWithoutResultAndNoTestTwice) {
  // p ends twice (a test's result arrives between), r never ends.
  const std::string s = EventLine(kT, "run", "p", "TestA") + EventLine(kT, "run", "p", "TestB") +
                        EventLine(kT, "fail", "p", "") + EventLine(kT, "pass", "p", "TestB") +
                        EventLine(kT, "fail", "p", "") + EventLine(kT, "run", "r", "TestC") +
                        EventLine(kT, "run", "r", "TestC/sub") +
                        EventLine(kT, "pass", "r", "TestC/sub");
  testing::Analysed r(s);
  std::vector<std::string> names;
  for (TestId id : r.a.Unfinished) names.emplace_back(r.a.TestName(id));
  EXPECT_EQ(names, (std::vector<std::string>{"TestA", "TestB", "TestC"}));
}

TEST(Unfinished, NoneInACompleteStreamOrAPackageThatPassed) {
  // TestB's "--- PASS" line was lost (output without a line end): its
  // package passed, so it did too.
  testing::Analysed r(EventLine(kT, "run", "p", "TestA") + EventLine(kT, "skip", "p", "TestA") +
                      EventLine(kT, "run", "p", "TestB") + EventLine(kT, "pass", "p", ""));
  EXPECT_TRUE(r.a.Unfinished.empty());
  CiRun run = BuildCiRun(r.a);
  EXPECT_EQ(run.passed, 1u);
  EXPECT_EQ(run.unfinished, 0u);
}

TEST(PackageLines, PrintedAsGoTestShowsThemWithoutV) {
  StringWriter text, logs;
  Logger logger(Logger::Options{}, logs);
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  a.ShowPackageLines = true;
  const std::string s =
      EventLine(kT, "run", "p", "TestA") + EventLine(kT, "output", "p", "TestA", "in a test\\n") +
      EventLine(kT, "pass", "p", "TestA") + EventLine(kT, "output", "p", "", "goos: linux\\n") +
      EventLine(kT, "output", "p", "", "BenchmarkX\\n") +
      EventLine(kT, "output", "p", "", "BenchmarkX-2   \\t") +
      EventLine(kT, "output", "p", "", "     100\\t  1.870 ns/op\\n") +
      EventLine(kT, "output", "p", "", "PASS\\n") +
      EventLine(kT, "output", "p", "", "coverage: 50.0% of statements\\n") +
      EventLine(kT, "output", "p", "", "ok  \\tp\\t0.512s\\n") + EventLine(kT, "pass", "p", "") +
      EventLine(kT, "output", "n", "", "?   \\tn\\t[no test files]\\n");
  testing::StringReader in(s);
  ASSERT_TRUE(a.Analyze(in));
  EXPECT_EQ(text.str(),
            "goos: linux\nBenchmarkX-2   \t     100\t  1.870 ns/op\n"
            "coverage: 50.0% of statements\nok  \tp\t0.512s\n?   \tn\t[no test files]\n");
}

TEST(PackageFailLines, RecognisedAmongTheEchoedLines) {
  testing::Analysed r(
      "FAIL\texample.com/broken [build failed]\n"
      "FAIL\texample.com/setup [setup failed]\r\n"
      "FAIL\texample.com/x\t0.1s\n"
      "some noise [build failed]\n" +
      EventLine(kT, "pass", "p", ""));
  EXPECT_EQ(r.a.NonJSONLines, 4);
  ASSERT_EQ(r.a.PackageFailLines.size(), 2u);
  EXPECT_EQ(r.a.PackageFailLines[0].package, "example.com/broken");
  EXPECT_EQ(r.a.PackageFailLines[0].reason, "build failed");
  EXPECT_EQ(r.a.PackageFailLines[1].package, "example.com/setup");
  EXPECT_EQ(r.a.PackageFailLines[1].reason, "setup failed");
}

TEST(BuildOutput, PackageOfABuild) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/p [example.com/p.test]", "example.com/p"},
      {"example.com/p_test [example.com/p.test]", "example.com/p"},
      {"example.com/dep", "example.com/dep"},
      {"example.com/dep [example.com/user.test]", "example.com/user"},
      {"example.com/p [other]", "example.com/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BuildPackage(in), want) << in;
}

TEST(BuildOutput, BlocksFromPiecesOfText) {
  BuildBlockCollector c;
  const std::string text =
      "go: downloading nothing\n# example.com/a [example.com/a.test]\na/a_test.go:3:1: bad\n"
      "a/a_test.go:4:1: worse\n# example.com/b\nb/b.go:1:1: broken";
  // Fed byte by byte, lines cross every boundary.
  for (char ch : text) c.Feed(std::string_view(&ch, 1));
  std::vector<BuildBlock> blocks = c.Take();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].importPath, "example.com/a [example.com/a.test]");
  EXPECT_EQ(blocks[0].text,
            "# example.com/a [example.com/a.test]\na/a_test.go:3:1: bad\na/a_test.go:4:1: worse\n");
  EXPECT_EQ(blocks[1].importPath, "example.com/b");
  EXPECT_EQ(blocks[1].text, "# example.com/b\nb/b.go:1:1: broken");
}

TEST(BuildOutput, KeepsAtMostItsLimitPerPackage) {
  BuildBlockCollector c;
  const std::string line(1000, 'x');
  c.Feed("# p\n");
  for (size_t i = 0; i < 2 * BuildBlockCollector::kMaxPerPackage / line.size(); i++) {
    c.Feed(line + "\n");
  }
  // The test build of the same package shares its limit; the next package
  // has its own.
  c.Feed("# p_test [p.test]\n" + line + "\n# q\nkept\n");
  std::vector<BuildBlock> blocks = c.Take();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_LE(blocks[0].text.size(), BuildBlockCollector::kMaxPerPackage + 100);
  EXPECT_TRUE(blocks[0].text.ends_with("cut here]\n")) << blocks[0].text.substr(0, 50);
  EXPECT_EQ(blocks[1].text, "# p_test [p.test]\n[plumet: build output cut here]\n");
  EXPECT_EQ(blocks[2].text, "# q\nkept\n");
}

TEST(BuildOutput, EveryPackageKeepsItsErrorsPastTheOldRunWideLimit) {
  // 300 packages with 8 KiB of errors each: 2.4 MB in all, more than a run
  // once kept; the last package's errors are still there, and the sum
  // stays bounded.
  BuildBlockCollector c;
  const std::string line(99, 'e');
  for (int p = 0; p < 300; p++) {
    c.Feed("# example.com/p" + std::to_string(p) + "\n");
    for (int i = 0; i < 80; i++) c.Feed(line + "\n");
  }
  std::vector<BuildBlock> blocks = c.Take();
  ASSERT_EQ(blocks.size(), 300u);
  EXPECT_EQ(blocks.back().importPath, "example.com/p299");
  EXPECT_EQ(blocks.back().text.size(), std::string("# example.com/p299\n").size() + 80 * 100);

  BuildBlockCollector all;
  const std::string big(1023, 'y');
  for (size_t p = 0; p <= BuildBlockCollector::kMaxKept / BuildBlockCollector::kMaxPerPackage;
       p++) {
    all.Feed("# p" + std::to_string(p) + "\n");
    for (size_t i = 0; i < BuildBlockCollector::kMaxPerPackage / 1024; i++) all.Feed(big + "\n");
  }
  size_t kept = 0;
  for (const BuildBlock& b : all.Take()) kept += b.text.size();
  EXPECT_LE(kept, BuildBlockCollector::kMaxKept + 64 * 1024);
}

}  // namespace
}  // namespace plumet
