// SPDX-License-Identifier: MIT
// Streams of real `go test -json` runs of several Go versions (recorded by
// tests/fixtures/captures/record.sh from the fixture modules): what the
// analysis makes of them holds on every version, where the streams differ
// (start events, benchmarks sent as tests, build output as events, compiler
// messages).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/build_output.h"
#include "run/reports.h"
#include "summary/ci_model.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

const char* const kVersions[] = {"1.19", "1.23", "1.24"};

std::string capture(const std::string& version, const std::string& name) {
  return testing::FixtureDir() + "/captures/go" + version + "/" + name;
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// Versions from 1.21 on send a benchmark's events as a test's.
bool benchmarksAreTests(const std::string& version) {
  return version != "1.19";
}

// One capture analysed as a single run does it, the compiler output that
// `go test` wrote to its standard error included.
struct GoRun {
  StringWriter text, buildOut, logs;
  Logger logger{Logger::Options{}, logs};
  TestAnalysis a;
  std::string stream, stderrText;

  GoRun(const std::string& version, const std::string& name, bool pkgLines) {
    a.TextOut = &text;
    a.Logger = &logger;
    a.BuildOut = &buildOut;
    a.ShowFailures = !pkgLines;
    a.ShowPackageLines = pkgLines;
    stream = testing::ReadFile(capture(version, name + ".json"));
    testing::StringReader in(stream);
    EXPECT_TRUE(a.Analyze(in)) << version << " " << name;
    const std::string err = capture(version, name + ".err");
    if (std::filesystem::exists(err)) {
      stderrText = testing::ReadFile(err);
      BuildBlockCollector blocks;
      blocks.Feed(stderrText);
      a.StderrBuildBlocks = blocks.Take();
    }
  }

  std::vector<std::string> names(const std::vector<TestId>& ids) const {
    std::vector<std::string> out;
    for (TestId id : ids) out.emplace_back(a.TestName(id));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string slows() {
    StringWriter w;
    a.TextOut = &w;
    PrintSlows(a);
    a.TextOut = &text;
    return w.str();
  }
  const CiPackage* ciPackage(const CiRun& run, std::string_view name) const {
    for (const CiPackage& p : run.packages) {
      if (p.name == name) return &p;
    }
    ADD_FAILURE() << "no package " << name;
    return nullptr;
  }
};

// Every line of the stream is counted: the events (with a start event per
// package from Go 1.20 on) and the lines outside them.
void expectLinesCounted(const GoRun& r) {
  int64_t events = 0, other = 0;
  for (size_t at = 0; at < r.stream.size();) {
    size_t end = r.stream.find('\n', at);
    (r.stream[at] == '{' ? events : other)++;
    at = end + 1;
  }
  EXPECT_EQ(r.a.GoodJSONLines, events);
  EXPECT_EQ(r.a.NonJSONLines, other);
}

TEST(GoStreams, EveryKindOfFailure) {
  for (const std::string v : kVersions) {
    SCOPED_TRACE("go" + v);
    GoRun r(v, "ci", false);
    expectLinesCounted(r);
    EXPECT_EQ(r.a.Passed.size(), 8u);
    EXPECT_EQ(r.names(r.a.Failed), (std::vector<std::string>{"TestBad", "TestDeep", "TestPanic"}));
    EXPECT_EQ(r.a.Skipped.size(), 1u);
    EXPECT_EQ(r.names(r.a.Unfinished), (std::vector<std::string>{"TestExit", "TestHang"}));
    EXPECT_TRUE(has(r.text.str(),
                    "--- FAIL: example.com/ci/hang TestHang\n=== RUN   TestHang\n"
                    "panic: test timed out after 5s\n"))
        << r.text.str();

    // The compiler's messages are shown once as they arrive: by go itself on
    // its standard error, or by the analysis from the build events.
    const std::string header = "# example.com/ci/broken [example.com/ci/broken.test]\n";
    const std::string shown = r.stderrText + r.buildOut.str();
    EXPECT_TRUE(has(shown, header + "broken/broken_test.go:6:14: ")) << shown;
    EXPECT_EQ(shown.find(header), shown.rfind(header)) << shown;

    const CiRun run = BuildCiRun(r.a);
    const CiPackage* broken = r.ciPackage(run, "example.com/ci/broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->problem, CiProblem::BuildFailed);
    EXPECT_TRUE(broken->problemText.starts_with(header)) << broken->problemText;
    EXPECT_EQ(run.failed, 3u);
    EXPECT_EQ(run.unfinished, 2u);
  }
}

TEST(GoStreams, BuildFailureOfOnePackage) {
  for (const std::string v : kVersions) {
    SCOPED_TRACE("go" + v);
    GoRun r(v, "bf", false);
    expectLinesCounted(r);
    EXPECT_EQ(r.names(r.a.Passed), std::vector<std::string>{"TestFine"});
    EXPECT_TRUE(r.a.Failed.empty());
    const std::string header =
        "# example.com/buildfail/broken [example.com/buildfail/broken.test]\n"
        "broken/broken_test.go:6:6: ";
    EXPECT_TRUE(has(r.stderrText + r.buildOut.str(), header));
    const CiRun run = BuildCiRun(r.a);
    const CiPackage* broken = r.ciPackage(run, "example.com/buildfail/broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->problem, CiProblem::BuildFailed);
  }
}

TEST(GoStreams, CoverageLinesAsGoTestPrintsThem) {
  for (const std::string v : kVersions) {
    SCOPED_TRACE("go" + v);
    GoRun r(v, "cover", true);
    expectLinesCounted(r);
    // The package's "ok" line carries the coverage; the test binary's own
    // coverage line, which says the same, is not printed a second time.
    EXPECT_TRUE(has(r.text.str(), "ok  \texample.com/ci/pass\t")) << r.text.str();
    EXPECT_FALSE(has(r.text.str(), "\ncoverage: 66.7% of statements\n")) << r.text.str();
    EXPECT_TRUE(has(r.text.str(), "\tcoverage: 66.7% of statements\n")) << r.text.str();
    EXPECT_TRUE(has(r.text.str(), "ok  \texample.com/ci/skip\t")) << r.text.str();
    EXPECT_FALSE(has(r.text.str(), "PASS\n")) << r.text.str();
    EXPECT_EQ(r.a.Passed.size(), 6u);
    EXPECT_EQ(r.a.Skipped.size(), 1u);
  }
}

// Benchmarks that pass, log, fail and have a sub-benchmark, in a package that
// fails because of the one that failed.
TEST(GoStreams, BenchmarksAsGoTestShowsThem) {
  for (const std::string v : kVersions) {
    SCOPED_TRACE("go" + v);
    GoRun r(v, "bench", true);
    expectLinesCounted(r);
    const std::string& t = r.text.str();
    for (const char* line :
         {"\nBenchmarkQuiet-", "\nBenchmarkLogs-", "\nBenchmarkSub/small-",
          "    bench_test.go:13: measuring\n", "    bench_test.go:19: cannot measure\n"}) {
      EXPECT_TRUE(has(t, line)) << line << " in:\n" << t;
    }
    EXPECT_TRUE(has(t, " ns/op\n")) << t;
    EXPECT_TRUE(has(t, "FAIL\texample.com/bench\t")) << t;
    EXPECT_FALSE(has(t, "=== RUN")) << t;
    EXPECT_FALSE(has(t, "\nBenchmarkQuiet\n")) << t;

    EXPECT_EQ(r.names(r.a.Failed), std::vector<std::string>{"BenchmarkBroken"});
    EXPECT_TRUE(r.a.Unfinished.empty()) << r.names(r.a.Unfinished).front();
    if (benchmarksAreTests(v)) {
      EXPECT_EQ(r.names(r.a.Passed),
                (std::vector<std::string>{"BenchmarkLogs", "BenchmarkQuiet", "BenchmarkSub",
                                          "BenchmarkSub/small"}));
    } else {
      EXPECT_TRUE(r.a.Passed.empty());
    }
    // Benchmarks are not timed as tests.
    EXPECT_FALSE(has(r.slows(), "Benchmark")) << r.slows();
    EXPECT_TRUE(r.a.PackageTestTimes().empty());
    EXPECT_EQ(r.a.InTestTime, 0);
    const CiRun run = BuildCiRun(r.a);
    EXPECT_EQ(run.failed, 1u);
    EXPECT_EQ(run.unfinished, 0u);
    EXPECT_TRUE(run.slowest.empty());
  }
}

// The rules for benchmarks sent as tests, on the cases the recordings do
// not hold.
TEST(GoStreams, BenchmarkResultsAndInterruptedBenchmarks) {
  using testing::EventLine;
  const char* const kT = "2025-03-01T10:00:00Z";
  const char* const kT2 = "2025-03-01T10:00:02Z";
  const std::string s =
      EventLine(kT, "start", "p", "") + EventLine(kT, "run", "p", "BenchmarkA") +
      EventLine(kT, "output", "p", "BenchmarkA", "BenchmarkA\\n") +
      // With GOMAXPROCS 1 the name has no "-N".
      EventLine(kT, "output", "p", "BenchmarkA", "BenchmarkA \\t      10\\t   5 ns/op\\n") +
      EventLine(kT, "run", "p", "BenchmarkAB") +
      // Another benchmark's line, a bare name and a log line are no result.
      EventLine(kT, "output", "p", "BenchmarkAB", "BenchmarkA-2 \\t 1\\t 5 ns/op\\n") +
      EventLine(kT, "output", "p", "BenchmarkAB", "BenchmarkAB-x \\t\\n") +
      EventLine(kT, "output", "p", "BenchmarkAB", "    ab_test.go:3: BenchmarkAB \\n") +
      EventLine(kT, "run", "p", "BenchmarkC") + EventLine(kT, "run", "p", "BenchmarkC/x") +
      EventLine(kT, "output", "p", "BenchmarkC/x", "BenchmarkC/x-8   \\t") +
      EventLine(kT, "output", "p", "BenchmarkC/x", "  1\\t 5 ns/op\\n") +
      EventLine(kT, "run", "p", "BenchmarkC/y") +
      EventLine(kT2, "output", "p", "BenchmarkC/y", "panic: test timed out after 2s\\n") +
      EventLine(kT2, "fail", "p", "");
  testing::Analysed r(s);
  auto names = [&](const std::vector<TestId>& ids) {
    std::vector<std::string> out;
    for (TestId id : ids) out.emplace_back(r.a.TestName(id));
    return out;
  };
  EXPECT_EQ(names(r.a.Passed),
            (std::vector<std::string>{"BenchmarkA", "BenchmarkC/x", "BenchmarkC"}));
  EXPECT_EQ(names(r.a.Unfinished), (std::vector<std::string>{"BenchmarkAB", "BenchmarkC/y"}));
  EXPECT_EQ(r.a.FirstResult(*r.a.FindTest("p", "BenchmarkA")), Outcome::Pass);
  EXPECT_EQ(r.a.GoodJSONLines, 15);
  EXPECT_EQ(r.a.InTestTime, 0);
}

}  // namespace
}  // namespace plumet
