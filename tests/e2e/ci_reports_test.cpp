// SPDX-License-Identifier: MIT
// The CI reports of real runs: JUnit XML read back by a real consumer
// (Debian's python3-junitparser) and checked by xmllint, the Markdown
// summary, GitHub Actions annotations and job summary, package lines, and
// the console for tests a timeout or os.Exit left without a result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Debian's junitparser (for Debian's python): one line per suite with its
// name and counts as the file states them, each count checked against the
// cases the suite holds.
const char* const kReadJUnit = R"(
import sys
from junitparser import JUnitXml, Failure, Error, Skipped
for s in JUnitXml.fromfile(sys.argv[1]):
    kinds = [type(r).__name__ for c in s for r in c.result]
    n = len(list(s))
    counted = (n, kinds.count("Failure"), kinds.count("Error"), kinds.count("Skipped"))
    stated = (s.tests, s.failures, s.errors, s.skipped)
    print(s.name, *stated, "" if counted == stated else "MISMATCH %s" % (counted,))
)";

std::string readJUnit(const std::string& path) {
  RunResult r = RunCommand({"/usr/bin/python3", "-c", kReadJUnit, path});
  EXPECT_EQ(r.status, 0) << "python3-junitparser (scripts/install-deps) could not read " << path
                         << ":\n"
                         << r.err;
  return r.out;
}

void expectWellFormedXML(const std::string& path) {
  RunResult r = RunCommand({"xmllint", "--noout", path});
  EXPECT_EQ(r.status, 0) << "xmllint (libxml2-utils) rejects " << path << ":\n" << r.err;
}

RunOptions goModule(const TempDir& dir) {
  testing::CopyTree(testing::FixtureDir() + "/gomod/ci", dir.Path("mod"));
  RunOptions o;
  o.cwd = dir.Path("mod");
  o.env = testing::GoEnv();
  return o;
}

TEST(CiReportsE2E, RealGoRunWithEveryKindOfFailure) {
  TempDir dir;
  RunOptions o = goModule(dir);
  dir.Write("step.md", "earlier step\n");
  o.env.emplace_back("GITHUB_STEP_SUMMARY", dir.Path("step.md"));
  o.env.emplace_back("GITHUB_WORKSPACE", dir.path());
  RunResult r = RunPlumet(
      {"-junit-out", "junit.xml", "-md-out", "summary.md", "-gha", "-timeout", "5s", "./..."}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // The console: a timed-out test and one that called os.Exit are shown as
  // failures; the summary line counts only the tests Go said failed.
  EXPECT_TRUE(has(r.out,
                  "--- FAIL: example.com/ci/hang TestHang\n=== RUN   TestHang\n"
                  "panic: test timed out after 5s\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "--- FAIL: example.com/ci/exiter TestExit\n=== RUN   TestExit\n"
                  "    exiter_test.go:9: leaving early\nFAIL\texample.com/ci/exiter\t"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "--- FAIL example.com/ci/exiter TestExit (unfinished)\n"
                  "--- FAIL example.com/ci/hang TestHang (unfinished)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "msg=summary skipped=1 passed=8 failed=3 ")) << r.out;
  // The compiler's output reaches standard error once, from go itself or,
  // from Go 1.24 on, from its build-output events.
  const std::string header = "# example.com/ci/broken [example.com/ci/broken.test]\n";
  EXPECT_TRUE(has(r.err, header)) << r.err;
  EXPECT_EQ(r.err.find(header), r.err.rfind(header)) << r.err;

  expectWellFormedXML(dir.Path("mod/junit.xml"));
  EXPECT_EQ(readJUnit(dir.Path("mod/junit.xml")),
            "example.com/ci/broken 1 0 1 0 \n"
            "example.com/ci/exiter 1 1 0 0 \n"
            "example.com/ci/fail 1 1 0 0 \n"
            "example.com/ci/hang 2 1 0 0 \n"
            "example.com/ci/mainfail 1 1 0 0 \n"
            "example.com/ci/nested/deep 1 1 0 0 \n"
            "example.com/ci/panicky 2 1 0 0 \n"
            "example.com/ci/pass 6 0 0 0 \n"
            "example.com/ci/skip 1 0 0 1 \n");
  const std::string xml = dir.Read("mod/junit.xml");
  EXPECT_TRUE(has(xml, "<skipped message=\"skip_test.go:6: needs a database\"/>")) << xml;
  EXPECT_TRUE(has(xml,
                  "name=\"broken [build failed]\" time=\"0.000\">\n      <error message=\"Build "
                  "failed\"># example.com/ci/broken [example.com/ci/broken.test]\n"
                  "broken/broken_test.go:6:14: cannot use"))
      << xml;
  EXPECT_TRUE(has(xml,
                  "name=\"mainfail [package failed]\" time=\"0.000\">\n      <failure "
                  "message=\"Package failed\">setup broke\n"))
      << xml;
  EXPECT_TRUE(has(xml,
                  "<failure message=\"Unfinished\">=== RUN   TestHang\npanic: test timed out "
                  "after 5s\n"))
      << xml;

  // Annotations, most useful first, with files relative to the workspace.
  std::vector<std::string> annotations;
  for (size_t at = r.out.find("::error "); at != std::string::npos;
       at = r.out.find("::error ", at + 1)) {
    annotations.push_back(r.out.substr(at, r.out.find('\n', at) - at));
  }
  ASSERT_EQ(annotations.size(), 7u) << r.out;
  EXPECT_TRUE(
      annotations[0].starts_with("::error file=mod/broken/broken_test.go,line=6,title="
                                 "example.com/ci/broken [build failed]::# example.com/"))
      << annotations[0];
  EXPECT_TRUE(annotations[1].starts_with(
      "::error title=example.com/ci/mainfail [package failed]::setup broke%0AFAIL"))
      << annotations[1];
  // Then the unfinished tests, then the failed ones.
  EXPECT_TRUE(
      annotations[2].starts_with("::error file=mod/exiter/exiter_test.go,line=9,title="
                                 "example.com/ci/exiter TestExit::"))
      << annotations[2];
  EXPECT_TRUE(
      annotations[3].starts_with("::error file=mod/hang/hang_test.go,line=11,title="
                                 "example.com/ci/hang TestHang::panic: test timed out"))
      << annotations[3];
  EXPECT_EQ(annotations[4],
            "::error file=mod/fail/fail_test.go,line=6,title=example.com/ci/fail TestBad::"
            "fail_test.go:6: got 1, want 2");
  EXPECT_EQ(annotations[5],
            "::error file=mod/nested/deep/deep_test.go,line=6,title=example.com/ci/nested/deep "
            "TestDeep::deep_test.go:6: looking deep%0Adeep_test.go:7: 100%25 sure: a,b");
  EXPECT_TRUE(
      annotations[6].starts_with("::error file=mod/panicky/panicky_test.go,line=8,title="
                                 "example.com/ci/panicky TestPanic::panic: boom"))
      << annotations[6];

  // The job summary is appended to what other steps wrote, and is the
  // Markdown file.
  const std::string md = dir.Read("mod/summary.md");
  EXPECT_EQ(dir.Read("step.md"), "earlier step\n" + md);
  EXPECT_TRUE(has(md, "| 8 | 3 | 1 | 2 | 9 |")) << md;
  EXPECT_TRUE(has(md, "<summary><code>example.com/ci/hang</code> TestHang (unfinished)</summary>"))
      << md;
  EXPECT_TRUE(has(md, "<summary><code>example.com/ci/broken</code> build failed</summary>")) << md;
  EXPECT_TRUE(has(md, "#### Slowest tests\n")) << md;
  EXPECT_TRUE(has(r.out, "msg=wrote name=junit-out path=junit.xml\n")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=wrote name=md-out path=summary.md\n")) << r.out;
}

TEST(CiReportsE2E, PackageLinesAsGoTestPrintsThem) {
  TempDir dir;
  RunOptions o = goModule(dir);
  RunResult r = RunPlumet({"-pkg-lines", "-count=1", "-cover", "./pass", "./skip"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The test binary's own coverage line is left out: the "ok" line says it.
  const std::string lines = "\n" + r.out;
  EXPECT_TRUE(has(lines, "\nok  \texample.com/ci/pass\t")) << r.out;
  EXPECT_TRUE(has(r.out, "\tcoverage: 66.7% of statements\n")) << r.out;
  EXPECT_FALSE(has(lines, "\ncoverage: 66.7% of statements\n")) << r.out;
  EXPECT_TRUE(has(lines, "\nok  \texample.com/ci/skip\t")) << r.out;
  EXPECT_FALSE(has(r.out, "PASS\n")) << r.out;

  // Benchmarks run alone (their results are then the package's output).
  r = RunPlumet({"-pkg-lines", "-run", "^$", "-bench", ".", "-benchtime", "10x", "./pass"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "goos: ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nBenchmarkAdd-")) << r.out;
  EXPECT_TRUE(has(r.out, " ns/op\nok  \texample.com/ci/pass\t")) << r.out;
  EXPECT_FALSE(has(r.out, "\nBenchmarkAdd\n")) << r.out;
  EXPECT_FALSE(has(r.out, "PASS\n")) << r.out;

  // Without the option, none of it.
  RunResult plain = RunPlumet({"-count=1", "./skip"}, o);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_FALSE(has(plain.out, "ok  \t")) << plain.out;
}

// Benchmarks that pass, log, fail and have a sub-benchmark. From Go 1.21 on
// their events are a test's, and a benchmark that printed its result passed;
// before, they are the package's output. On every version the result lines
// are shown as `go test` shows them, no finished benchmark is taken for one
// cut short, and none is in the slow-test report.
TEST(CiReportsE2E, BenchmarksOnEveryGoVersion) {
  TempDir dir;
  testing::CopyTree(testing::FixtureDir() + "/gomod/bench", dir.Path("mod"));
  RunOptions o;
  o.cwd = dir.Path("mod");
  o.env = testing::GoEnv();
  RunResult r = RunPlumet({"-pkg-lines", "-copy-out", "run.json", "-run", "^$", "-bench", ".",
                           "-benchtime", "10x", "."},
                          o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string stream = dir.Read("mod/run.json");
  const bool asTests = has(stream, R"("Test":"BenchmarkQuiet")");
  for (const char* line :
       {"\nBenchmarkQuiet-", "\nBenchmarkLogs-", "\nBenchmarkSub/small-",
        "    bench_test.go:13: measuring\n", " ns/op\n", "\nFAIL\texample.com/bench\t"}) {
    EXPECT_TRUE(has(r.out, line)) << line << " in:\n" << r.out;
  }
  EXPECT_TRUE(has(r.out, "\n--- FAIL example.com/bench BenchmarkBroken\n")) << r.out;
  EXPECT_FALSE(has(r.out, "(unfinished)")) << r.out;
  EXPECT_FALSE(has(r.out, "# slow tests")) << r.out;
  EXPECT_TRUE(has(r.out, asTests ? "msg=summary skipped=0 passed=4 failed=1 "
                                 : "msg=summary skipped=0 passed=0 failed=1 "))
      << stream << r.out;
}

// A capture of Go 1.24 or later: build events with ImportPath, a start event
// per package and FailedBuild on the package's fail.
TEST(CiReportsE2E, GoBuildEventsFromNewerGo) {
  TempDir dir;
  dir.Write("go.mod", "module example.com/m\n\ngo 1.24\n");
  RunOptions o;
  o.cwd = dir.path();
  o.env.emplace_back("GITHUB_WORKSPACE", dir.path());
  RunResult r = RunPlumet({"-i", testing::FixtureDir() + "/captures/go124_buildfail.json",
                           "-junit-out", "j.xml", "-gha", "-md-out", "s-%H.md.gz"},
                          o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The path rules of every output: no git here, so "%H" stays.
  EXPECT_TRUE(testing::Gunzip(dir.Read("s-%H.md.gz")).starts_with("### Test results\n")) << r.out;
  expectWellFormedXML(dir.Path("j.xml"));
  EXPECT_EQ(readJUnit(dir.Path("j.xml")),
            "example.com/m/c 1 0 1 0 \n"
            "example.com/m/ok 1 0 0 0 \n");
  EXPECT_TRUE(has(dir.Read("j.xml"),
                  "<error message=\"Build failed\"># example.com/m/c "
                  "[example.com/m/c.test]\nc/c_test.go:5:2: undefined: x\n"))
      << dir.Read("j.xml");
  EXPECT_TRUE(has(r.out,
                  "::error file=c/c_test.go,line=5,title=example.com/m/c [build failed]::# "
                  "example.com/m/c [example.com/m/c.test]%0Ac/c_test.go:5:2: undefined: x\n"))
      << r.out;
  // The failure report shows the build output, as it always has.
  EXPECT_TRUE(has(r.out, "BUILD FAILED\n# example.com/m/c [example.com/m/c.test]\n")) << r.out;
}

// Test output with control bytes, a non-character, "]]>" and markup, a test
// name with quotes and an ampersand, and invalid UTF-8 in a line outside
// the events.
TEST(CiReportsE2E, HostileOutputStaysValidXML) {
  TempDir dir;
  dir.Write(
      "nasty.json",
      "{\"Action\":\"run\",\"Package\":\"p\",\"Test\":\"Test\\\"A&B\\\"\"}\n"
      "{\"Action\":\"output\",\"Package\":\"p\",\"Test\":\"Test\\\"A&B\\\"\",\"Output\":"
      "\"nul \\u0000 bel \\u0007 esc \\u001b[31m ff \\ufffe ]]> <![CDATA[ x ]]> </failure>\\n\"}"
      "\n"
      "{\"Action\":\"fail\",\"Package\":\"p\",\"Test\":\"Test\\\"A&B\\\"\"}\n"
      "{\"Action\":\"fail\",\"Package\":\"p\"}\n"
      "FAIL\texample.com/\xff\xfe [build failed]\n");
  // Named by the configuration file and the environment, like any option.
  dir.Write(".plumet", "junit-out = j.xml\n");
  RunOptions o;
  o.cwd = dir.path();
  o.env.emplace_back("PLUMET_MD_OUT", "s.md");
  RunResult r = RunPlumet({"-i", "nasty.json"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectWellFormedXML(dir.Path("j.xml"));
  EXPECT_EQ(readJUnit(dir.Path("j.xml")),
            "example.com/\xEF\xBF\xBD\xEF\xBF\xBD 1 0 1 0 \n"
            "p 1 1 0 0 \n");
  EXPECT_TRUE(has(dir.Read("s.md"), "Test\"A&amp;B\"")) << dir.Read("s.md");
}

}  // namespace
}  // namespace plumet
