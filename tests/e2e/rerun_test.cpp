// SPDX-License-Identifier: MIT
// Reruns of failed tests against the real `go`: a test that fails only on
// its first run, one that always fails, subtests whose names hold the
// characters -run treats specially, a panic, a timeout, a build failure and
// a failing TestMain. What ran again is read from the copy-out; the JUnit
// report is read back by python3-junitparser and checked by xmllint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/results_server.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunCommand;
using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

RunOptions goModule(const TempDir& dir) {
  testing::CopyTree(testing::FixtureDir() + "/gomod/rerun", dir.Path("mod"));
  dir.Write("marks/.keep", "");
  RunOptions o;
  o.cwd = dir.Path("mod");
  o.env = testing::GoEnv();
  o.env.emplace_back("RERUN_MARKS", dir.Path("marks"));
  // Annotations name files relative to the module; no job summary.
  o.env.emplace_back("GITHUB_WORKSPACE", dir.Path("mod"));
  o.env.emplace_back("GITHUB_STEP_SUMMARY", std::nullopt);
  return o;
}

// The member `name` of a one-line JSON object whose strings hold no escapes.
std::string member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// The tests each `go test` of a package started, in the order the copy-out
// holds them: a package's own result event ends one of its runs.
using Runs = std::map<std::string, std::vector<std::vector<std::string>>>;
Runs runsOf(const std::string& copy) {
  Runs runs;
  std::map<std::string, std::vector<std::string>> open;
  size_t at = 0;
  while (at < copy.size()) {
    size_t nl = copy.find('\n', at);
    if (nl == std::string::npos) nl = copy.size();
    const std::string line = copy.substr(at, nl - at);
    at = nl + 1;
    const std::string pkg = member(line, "Package");
    const std::string action = member(line, "Action");
    const std::string test = member(line, "Test");
    if (pkg.empty()) continue;
    if (!test.empty() && action == "run") open[pkg].push_back(test);
    if (test.empty() && (action == "pass" || action == "fail")) {
      runs[pkg].push_back(std::move(open[pkg]));
      open[pkg].clear();
    }
  }
  return runs;
}

// Debian's junitparser: each case with its result kinds, as a consumer sees
// them ("Failure", "Skipped"; rerun elements are no result to it), and each
// suite's stated counts against those it holds.
const char* const kReadJUnit = R"(
import sys
from junitparser import JUnitXml
for s in JUnitXml.fromfile(sys.argv[1]):
    kinds = [type(r).__name__ for c in s for r in c.result]
    counted = (len(list(s)), kinds.count("Failure"), kinds.count("Error"), kinds.count("Skipped"))
    stated = (s.tests, s.failures, s.errors, s.skipped)
    print(s.name, *stated, "" if counted == stated else "MISMATCH %s" % (counted,))
    for c in s:
        extra = sorted(set(e.tag for e in c._elem.iter()) - {"testcase", "system-out", "stackTrace"})
        print(" ", c.name, " ".join(extra))
)";

std::string readJUnit(const std::string& path) {
  RunResult x = RunCommand({"xmllint", "--noout", path});
  EXPECT_EQ(x.status, 0) << "xmllint (libxml2-utils) rejects " << path << ":\n" << x.err;
  RunResult r = RunCommand({"/usr/bin/python3", "-c", kReadJUnit, path});
  EXPECT_EQ(r.status, 0) << "python3-junitparser could not read " << path << ":\n" << r.err;
  return r.out;
}

TEST(RerunE2E, FlakyTestsPassOnARerunOfExactlyWhatFailed) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-rerun-fails", "2", "-copy-out", "copy.json", "-junit-out", "junit.xml",
                           "-md-out", "summary.md", "./flaky"},
                          o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "=== RERUN example.com/rerun/flaky: 5 tests, attempt 1 of 2\n")) << r.out;
  EXPECT_FALSE(has(r.out, "attempt 2 of 2")) << r.out;

  // The rerun started the failed tests and their parents, nothing else; a
  // subtest named "a/b" cannot be told from a subtest "b" of "a", so "a"
  // starts too (running only its subtest "b", which it has not).
  const Runs runs = runsOf(dir.Read("mod/copy.json"));
  ASSERT_EQ(runs.at("example.com/rerun/flaky").size(), 2u);
  EXPECT_EQ(
      runs.at("example.com/rerun/flaky")[1],
      (std::vector<std::string>{"TestFlaky", "TestTable", "TestTable/sub[1]_x", "TestTable/a/b",
                                "TestTable/a", "TestTable/(x)+*?|^$.{}#", "TestTable/dup#01"}));

  EXPECT_TRUE(has(r.out,
                  "# flaky tests\n"
                  "--- FLAKY example.com/rerun/flaky TestFlaky (failed 1 of 2 runs)\n"
                  "--- FLAKY example.com/rerun/flaky TestTable (failed 1 of 2 runs)\n"
                  "--- FLAKY example.com/rerun/flaky TestTable/sub[1]_x (failed 1 of 2 runs)\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "# failed after reruns")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=reruns attempts=1 flaky=6 failed=0\n")) << r.out;
  // The summary line keeps the first run.
  EXPECT_TRUE(has(r.out, "msg=summary skipped=0 passed=5 failed=6 ")) << r.out;

  const std::string junit = readJUnit(dir.Path("mod/junit.xml"));
  EXPECT_EQ(junit,
            "example.com/rerun/flaky 11 0 0 0 \n"
            "  TestStable \n"
            "  TestFlaky flakyFailure\n"
            "  TestTable flakyFailure\n"
            "  TestTable/sub[1]_x flakyFailure\n"
            "  TestTable/sub[1]_xy \n"
            "  TestTable/a/b flakyFailure\n"
            "  TestTable/a \n"
            "  TestTable/(x)+*?|^$.{}# flakyFailure\n"
            "  TestTable/(x)+*?|^$.{} \n"
            "  TestTable/dup \n"
            "  TestTable/dup#01 flakyFailure\n");
  const std::string xml = dir.Read("mod/junit.xml");
  EXPECT_TRUE(has(xml,
                  "      <flakyFailure message=\"flaky_test.go:9: flaked on the first run\" "
                  "type=\"Failed\" time=\"0.000\">\n"
                  "        <stackTrace>flaky_test.go:9: flaked on the first run</stackTrace>\n"
                  "        <system-out>=== RUN   TestFlaky\n"
                  "    flaky_test.go:9: flaked on the first run\n"
                  "--- FAIL: TestFlaky (0.00s)\n</system-out>\n"
                  "      </flakyFailure>\n"))
      << xml;

  const std::string md = dir.Read("mod/summary.md");
  EXPECT_TRUE(has(md, "| 11 | 6 | 0 | 0 | 0 | 1 |")) << md;
  EXPECT_TRUE(has(md, "#### Flaky tests\n")) << md;
  EXPECT_TRUE(has(md, "| TestFlaky | example.com/rerun/flaky | fail (0.000s), pass (0.000s) |"))
      << md;
  EXPECT_FALSE(has(md, "#### Failed tests")) << md;
}

TEST(RerunE2E, FlakyTestsFailTheRunWhenAskedTo) {
  TempDir dir;
  RunOptions o = goModule(dir);
  o.env.emplace_back("PLUMET_RERUN_FLAKY", "fail");
  RunResult r = RunPlumet({"-rerun-fails", "1", "-gha", "./flaky"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "# flaky tests\n")) << r.out;
  // Flaky tests are warnings, not errors.
  EXPECT_EQ(countOf(r.out, "::error "), 0u) << r.out;
  EXPECT_TRUE(has(r.out,
                  "::warning file=flaky/flaky_test.go,line=9,title=example.com/rerun/flaky "
                  "TestFlaky (flaky)::failed 1 of 2 runs: flaky_test.go:9: flaked on the first "
                  "run\n"))
      << r.out;
}

TEST(RerunE2E, ATestThatAlwaysFailsFailsEveryAttempt) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-rerun-fails", "2", "-copy-out", "copy.json", "-junit-out", "junit.xml",
                           "-gha", "./always"},
                          o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "=== RERUN example.com/rerun/always: 1 test, attempt 1 of 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "=== RERUN example.com/rerun/always: 1 test, attempt 2 of 2\n")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "# failed after reruns\n"
                  "--- FAIL example.com/rerun/always TestAlways (failed 3 of 3 runs)\n"))
      << r.out;
  EXPECT_EQ(runsOf(dir.Read("mod/copy.json")).at("example.com/rerun/always"),
            (std::vector<std::vector<std::string>>{
                {"TestFine", "TestAlways"}, {"TestAlways"}, {"TestAlways"}}));
  EXPECT_EQ(readJUnit(dir.Path("mod/junit.xml")),
            "example.com/rerun/always 2 1 0 0 \n"
            "  TestFine \n"
            "  TestAlways failure rerunFailure\n");
  const std::string xml = dir.Read("mod/junit.xml");
  EXPECT_EQ(countOf(xml, "<rerunFailure message=\"always_test.go:8: trying once more\""), 2u)
      << xml;
  EXPECT_EQ(countOf(r.out, "::error "), 1u) << r.out;
  EXPECT_EQ(countOf(r.out, "::warning "), 0u) << r.out;
}

TEST(RerunE2E, APanicRerunsTheTestsItKeptFromRunning) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet(
      {"-rerun-fails", "1", "-copy-out", "copy.json", "-junit-out", "junit.xml", "./panicky"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(runsOf(dir.Read("mod/copy.json")).at("example.com/rerun/panicky"),
            (std::vector<std::vector<std::string>>{{"TestEarly", "TestPanic"},
                                                   {"TestEarly", "TestPanic", "TestLate"}}));
  // TestLate first ran on the rerun and passed: a test like any other.
  EXPECT_EQ(readJUnit(dir.Path("mod/junit.xml")),
            "example.com/rerun/panicky 3 0 0 0 \n"
            "  TestEarly flakyFailure\n"
            "  TestPanic flakyFailure\n"
            "  TestLate \n");
  EXPECT_TRUE(has(r.out, "--- FLAKY example.com/rerun/panicky TestPanic (failed 1 of 2 runs)\n"))
      << r.out;
}

TEST(RerunE2E, ATimeoutRerunsTheCutShortAndTheNeverStarted) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-rerun-fails", "1", "-copy-out", "copy.json", "-junit-out", "junit.xml",
                           "-timeout", "2s", "./slow"},
                          o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "=== RERUN example.com/rerun/slow: 2 tests, attempt 1 of 1\n")) << r.out;
  EXPECT_EQ(runsOf(dir.Read("mod/copy.json")).at("example.com/rerun/slow"),
            (std::vector<std::vector<std::string>>{{"TestQuick", "TestSlow"},
                                                   {"TestSlow", "TestAfterSlow"}}));
  const std::string junit = readJUnit(dir.Path("mod/junit.xml"));
  EXPECT_EQ(junit,
            "example.com/rerun/slow 3 0 0 0 \n"
            "  TestQuick \n"
            "  TestSlow flakyFailure\n"
            "  TestAfterSlow \n");
  EXPECT_TRUE(has(dir.Read("mod/junit.xml"), "type=\"Unfinished\"")) << dir.Read("mod/junit.xml");
}

TEST(RerunE2E, PackagesThatFailAsAWholeNeverRunAgain) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-rerun-fails", "2", "-copy-out", "copy.json", "-junit-out", "junit.xml",
                           "./broken", "./mainfail", "./flaky"},
                          o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "msg=\"not rerunning a package that failed as a whole\" "
                  "package=example.com/rerun/broken reason=\"build failed\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "msg=\"not rerunning a package that failed as a whole\" "
                  "package=example.com/rerun/mainfail reason=\"package failed\"\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "=== RERUN example.com/rerun/broken")) << r.out;
  EXPECT_FALSE(has(r.out, "=== RERUN example.com/rerun/mainfail")) << r.out;
  EXPECT_TRUE(has(r.out, "=== RERUN example.com/rerun/flaky: 5 tests, attempt 1 of 2\n")) << r.out;
  const Runs runs = runsOf(dir.Read("mod/copy.json"));
  EXPECT_EQ(runs.at("example.com/rerun/mainfail").size(), 1u);
  // The package that did not build ran no test. Go 1.19 sends nothing of it
  // as JSON; later versions end it with a "fail" event of its own, once.
  if (runs.count("example.com/rerun/broken") != 0) {
    EXPECT_EQ(runs.at("example.com/rerun/broken"), (std::vector<std::vector<std::string>>{{}}));
  }
  const std::string junit = readJUnit(dir.Path("mod/junit.xml"));
  EXPECT_TRUE(has(junit, "example.com/rerun/broken 1 0 1 0 \n")) << junit;
  EXPECT_TRUE(has(junit, "example.com/rerun/mainfail 1 1 0 0 \n")) << junit;
  EXPECT_TRUE(has(junit, "example.com/rerun/flaky 11 0 0 0 \n")) << junit;
}

TEST(RerunE2E, TooManyFailuresRerunNothing) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-rerun-fails", "2", "-rerun-fails-max", "4", "./flaky"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "level=WARN msg=\"too many failed tests to rerun\" failed=5 max=4\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "=== RERUN")) << r.out;
}

using testing::ResultsServer;

TEST(RerunE2E, EachAttemptIsUploadedAndTheCopyOutReplaysAllOfThem) {
  TempDir dir;
  RunOptions o = goModule(dir);
  ResultsServer server;
  RunResult r = RunPlumet({"-rerun-fails", "2", "-post-url", server.URL(), "-copy-out", "copy.json",
                           "-csv-out", "first.csv", "./always"},
                          o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.out;
  EXPECT_EQ(countOf(bodies[0], "\"TestFine\""), 1u) << bodies[0];
  EXPECT_EQ(countOf(bodies[1], "\"TestFine\""), 0u) << bodies[1];
  EXPECT_EQ(countOf(bodies[1], "\"TestAlways\""), 1u) << bodies[1];
  // The CSV summary is the first attempt's: one row per test.
  const std::string csv = dir.Read("mod/first.csv");
  EXPECT_EQ(countOf(csv, "\n"), 3u) << csv;
  EXPECT_TRUE(has(csv, "\nexample.com/rerun/always,TestAlways,fail,")) << csv;
  EXPECT_TRUE(has(csv, "\nexample.com/rerun/always,TestFine,pass,")) << csv;

  // Reading the copy-out sees every attempt as one run: the test failed
  // three times, and a capture is never rerun.
  RunResult replay = RunPlumet({"-i", "copy.json", "-rerun-fails", "2"}, o);
  EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
  EXPECT_FALSE(has(replay.out, "=== RERUN")) << replay.out;
  EXPECT_TRUE(has(replay.out, "msg=summary skipped=0 passed=1 failed=3 ")) << replay.out;
}

TEST(RerunE2E, BadOptionValuesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The log record quotes its message's quotes.
  const Case cases[] = {
      {{"-rerun-fails", "-1"}, R"(rerun-fails must be a whole number from 0 up, got \"-1\")"},
      {{"-rerun-fails", "two"}, R"(rerun-fails must be a whole number from 0 up, got \"two\")"},
      {{"-rerun-fails-max=x"}, R"(rerun-fails-max must be a whole number from 0 up, got \"x\")"},
      {{"-rerun-flaky", "maybe"}, R"(rerun-flaky must be one of pass, fail, got \"maybe\")"},
  };
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  for (const Case& c : cases) {
    RunResult r = RunPlumet(c.args, o);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(has(r.out + r.err, c.message)) << r.out << r.err;
  }
}

}  // namespace
}  // namespace plumet
