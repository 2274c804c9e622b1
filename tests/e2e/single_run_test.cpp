// SPDX-License-Identifier: MIT
// Single runs of `go test`: the real go on fixture modules, and a fake go
// script for what the real one will not do on demand (a signal, a flood of
// lines that are not events, a very large stream).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/single_run.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/sources.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

std::string fixture(const std::string& rel) {
  return testing::FixtureDir() + "/" + rel;
}

// Installs fixtures/fakego/<script> as `go` in <dir>/bin and returns that
// directory.
std::string installFakeGo(const TempDir& dir, const std::string& script) {
  std::string path = dir.Write("bin/go", testing::ReadFile(fixture("fakego/" + script)));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return dir.Path("bin");
}

// Runs in `dir` with the fake go first on the search path.
RunOptions fakeGoOptions(const TempDir& dir, const std::string& script) {
  RunOptions opts;
  opts.cwd = dir.path();
  const char* path = std::getenv("PATH");
  opts.env.emplace_back("PATH", installFakeGo(dir, script) + ":" + (path ? path : ""));
  return opts;
}

// Copies fixtures/gomod/<module> into `dir` and runs the real go there.
RunOptions goModuleOptions(const TempDir& dir, const std::string& module) {
  testing::CopyTree(fixture("gomod/" + module), dir.Path("mod"));
  RunOptions opts;
  opts.cwd = dir.Path("mod");
  opts.env = testing::GoEnv();
  return opts;
}

// The counts of the "summary" line for the lines of a copy of the stream:
// every event and every other line is counted, whatever the Go version
// sends (a start event per package from Go 1.20 on, build events from Go
// 1.24 on).
std::string lineCounts(const std::string& stream) {
  int64_t events = 0, other = 0;
  for (size_t at = 0; at < stream.size();) {
    size_t end = stream.find('\n', at);
    (stream[at] == '{' ? events : other)++;
    at = end == std::string::npos ? stream.size() : end + 1;
  }
  return "goodJSONLines=" + std::to_string(events) + " nonJSONLines=" + std::to_string(other) + " ";
}

size_t find(const RunResult& r, const std::string& what) {
  size_t pos = r.out.find(what);
  EXPECT_NE(pos, std::string::npos) << "missing: " << what << "\nin stdout:\n" << r.out;
  return pos;
}

// ---- the real go ----

TEST(SingleRunGoTest, PassingModuleEndsWithStatusZero) {
  TempDir dir;
  RunResult r = RunPlumet({"-copy-out", "run.json", "./..."}, goModuleOptions(dir, "pass"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t done = find(r, "level=INFO msg=\"subprocess done\"\n");
  size_t summary =
      find(r, "msg=summary skipped=0 passed=2 failed=0 " + lineCounts(dir.Read("mod/run.json")));
  EXPECT_LT(done, summary);
  EXPECT_EQ(r.out.find("--- FAIL"), std::string::npos) << r.out;
}

TEST(SingleRunGoTest, FailingTestGivesOutputsReportsAndStatusOne) {
  TempDir dir;
  RunResult r =
      RunPlumet({"-csv-out", "out.csv", "-json-out", "out.json", "-copy-out", "run.json", "./..."},
                goModuleOptions(dir, "fail"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t live = find(r,
                     "--- FAIL: example.com/fail TestBad\n=== RUN   TestBad\n"
                     "    fail_test.go:8: looking at the bad case\n"
                     "    fail_test.go:9: the bad case broke\n--- FAIL: TestBad (");
  size_t done = find(r, "level=WARN msg=\"subprocess done with err\" err=\"exit status 1\"\n");
  size_t csv = find(r, "msg=wrote name=csv-out path=out.csv\n");
  size_t json = find(r, "msg=wrote name=json-out path=out.json\n");
  size_t report = find(r, "\n--- FAIL example.com/fail TestBad\n");
  size_t summary =
      find(r, "msg=summary skipped=0 passed=1 failed=1 " + lineCounts(dir.Read("mod/run.json")));
  EXPECT_LT(live, done);
  EXPECT_LT(done, csv);
  EXPECT_LT(csv, json);
  EXPECT_LT(json, report);
  EXPECT_LT(report, summary);
  EXPECT_EQ(r.out.find("subprocess error"), std::string::npos) << r.out;
  EXPECT_NE(testing::ReadFile(dir.Path("mod/out.csv")).find("example.com/fail,TestBad,fail,"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(dir.Path("mod/out.json")).find("TestBad"), std::string::npos);
}

TEST(SingleRunGoTest, SkipsAndSubtests) {
  TempDir skipDir;
  RunResult r = RunPlumet({}, goModuleOptions(skipDir, "skip"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  find(r, "msg=summary skipped=1 passed=1 failed=0 ");

  TempDir subDir;
  r = RunPlumet({"./..."}, goModuleOptions(subDir, "subtests"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t child = find(r,
                      "--- FAIL: example.com/subtests TestParent/second\n"
                      "=== RUN   TestParent/second\n    sub_test.go:8: second child failed\n");
  size_t parent = find(r, "--- FAIL: example.com/subtests TestParent\n=== RUN   TestParent\n");
  EXPECT_LT(child, parent);
  find(r,
       "--- FAIL example.com/subtests TestParent/second\n"
       "--- FAIL example.com/subtests TestParent\n");
  find(r, "msg=summary skipped=0 passed=1 failed=2 ");
}

TEST(SingleRunGoTest, BuildFailureOfOnePackage) {
  // A package that does not build: the compiler's messages reach standard
  // error, from go itself (up to Go 1.23) or from its build-output events
  // (Go 1.24 on); the other package still runs. Go 1.19 says "[build
  // failed]" in a line that is no event, later versions in an event. Each
  // Go version words the compiler's message its own way.
  TempDir dir;
  RunResult r = RunPlumet({"-copy-out", "run.json", "./..."}, goModuleOptions(dir, "buildfail"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string stream = dir.Read("mod/run.json");
  EXPECT_TRUE(
      stream.find("FAIL\texample.com/buildfail/broken [build failed]\n") != std::string::npos ||
      stream.find("FAIL\\texample.com/buildfail/broken [build failed]\\n") != std::string::npos)
      << stream;
  find(r, "msg=\"subprocess done with err\" err=\"exit status ");
  find(r, "msg=summary skipped=0 passed=1 failed=0 " + lineCounts(stream));
  const std::string header =
      "# example.com/buildfail/broken [example.com/buildfail/broken.test]\n"
      "broken/broken_test.go:6:6: ";
  EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(header), r.err.rfind(header)) << r.err;
}

TEST(SingleRunGoTest, CopyOutReadsBackAsTheSameRun) {
  TempDir dir;
  RunOptions opts = goModuleOptions(dir, "fail");
  RunResult live = RunPlumet({"-copy-out", "run.json.gz", "./..."}, opts);
  EXPECT_EQ(live.status, 1) << live.out << live.err;
  find(live, "msg=wrote name=copy-out path=run.json.gz\n");
  const std::string counts =
      "skipped=0 passed=1 failed=1 " + lineCounts(testing::Gunzip(dir.Read("mod/run.json.gz")));
  find(live, counts);

  RunResult replay = RunPlumet({"-i", "run.json.gz"}, opts);
  EXPECT_EQ(replay.status, 0) << replay.out << replay.err;  // failures in a capture: status 0
  find(replay, counts);
  find(replay, "--- FAIL: example.com/fail TestBad\n");
}

// ---- a fake go ----

TEST(SingleRunFakeGoTest, ArgumentVector) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "args.sh");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "args: test -json\n"},
      {{"-run", "TestX", "./..."}, "args: test -json -run TestX ./...\n"},
      {{"--json", "./..."}, "args: test --json ./...\n"},
      {{"-v", "-json"}, "args: test -v -json\n"},
      {{"-json=true", "./..."}, "args: test -json -json=true ./...\n"},
      {{"-progress", "--", "-csv-out", "x"}, "args: test -json -csv-out x\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunPlumet(c.args, opts);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("args: "), r.out.find(c.line)) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("fake go was here\n"), std::string::npos) << r.err;
    find(r, "goodJSONLines=0 nonJSONLines=1 ");
  }

  RunResult r = RunPlumet({"-plumet-verbose"}, opts);
  find(r, " msg=running cmd=\"" + dir.Path("bin/go") + " test -json\"\n");
}

TEST(SingleRunFakeGoTest, CopyOutIsByteExact) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "replay.sh");
  const std::string stream = testing::ReadFile(fixture("captures/mixed.json"));
  opts.env.emplace_back("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  opts.env.emplace_back("FAKE_GO_STDERR", "stderr stays out of the copy");

  for (const std::string name : {"copy.json", "copy.json.gz"}) {
    SCOPED_TRACE(name);
    RunResult r = RunPlumet({"-copy-out", name}, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    find(r, "msg=wrote name=copy-out path=" + name + "\n");
    find(r, "msg=summary skipped=1 passed=3 failed=1 goodJSONLines=17 nonJSONLines=1 ");
    EXPECT_NE(r.err.find("stderr stays out of the copy\n"), std::string::npos) << r.err;
    std::string copy = testing::ReadFile(dir.Path(name));
    if (name.ends_with(".gz")) {
      EXPECT_EQ(copy.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
      copy = testing::RunCommand({"gzip", "-dc", dir.Path(name)}).out;
    }
    EXPECT_EQ(copy, stream);
  }

  // "-": the raw stream goes to standard output among the other output.
  RunResult r = RunPlumet({"-copy-out", "-"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) find(r, line + "\n");
  EXPECT_EQ(r.out.find("name=copy-out"), std::string::npos) << r.out;
}

TEST(SingleRunFakeGoTest, CopyOutStaysExactWhenAStandardStreamIsClosed) {
  // Started with standard output or standard error closed, the tool must not
  // let the copy-out file take that descriptor number: console text, log
  // records or the child's standard error would land in the copy.
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "replay.sh");
  const std::string stream = testing::ReadFile(fixture("captures/mixed.json"));
  opts.env.emplace_back("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  opts.env.emplace_back("FAKE_GO_STDERR", "from the child's standard error");
  for (const std::string redirect : {">&-", "2>&-", ">&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    std::filesystem::remove(dir.Path("copy.json"));
    RunResult r = testing::RunCommand(
        {"sh", "-c", "exec \"$0\" -copy-out copy.json " + redirect, testing::PlumetBinary()}, opts);
    // With standard output closed, echoing a non-JSON line fails as a write
    // to a closed stream does, so only the run with it open must succeed.
    if (redirect == "2>&-") {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(testing::ReadFile(dir.Path("copy.json")), stream);
  }
}

TEST(SingleRunFakeGoTest, CopyOutInMissingDirectoryStopsBeforeAnalysis) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "replay.sh");
  opts.env.emplace_back("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  RunResult r = RunPlumet({"-copy-out", "nodir/run-%T.json"}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t first = find(r, "level=ERROR msg=\"could not create csv output file\" path=nodir/run-");
  size_t second = find(r,
                       "level=ERROR msg=\"could not create json output file\" "
                       "path=nodir/run-%T.json err=");
  size_t fatal = find(r, "level=ERROR msg=\"subprocess error\" err=");
  EXPECT_LT(first, second);
  EXPECT_LT(second, fatal);
  EXPECT_EQ(r.out.find("some noise between events"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("msg=summary"), std::string::npos) << r.out;
}

TEST(SingleRunFakeGoTest, FailedCopyOutWriteIsAReadError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "replay.sh");
  opts.env.emplace_back("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  RunResult r = RunPlumet({"-copy-out", "/dev/full"}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t read = find(r, "level=ERROR msg=\"error reading from subprocess stdout\" err=");
  // The result is decided at the failed write, so the child may be stopped
  // before it ends by itself.
  size_t done = find(r, " msg=\"subprocess done");
  size_t source =
      find(r, "msg=\"error reading from go test subprocess\" args=\"[test -json]\" err=");
  size_t fatal = find(r, "level=ERROR msg=\"subprocess error\" err=");
  EXPECT_LT(read, done);
  EXPECT_LT(done, source);
  EXPECT_LT(source, fatal);
  EXPECT_EQ(r.out.find("msg=wrote"), std::string::npos) << r.out;  // the copy is incomplete
  EXPECT_EQ(r.out.find("some noise between events"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("msg=summary"), std::string::npos) << r.out;
}

TEST(SingleRunFakeGoTest, NonZeroExitStillWritesOutputs) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "replay.sh");
  opts.env.emplace_back("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  opts.env.emplace_back("FAKE_GO_EXIT", "3");
  RunResult r = RunPlumet({"-csv-out", "out.csv"}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t done = find(r, "level=WARN msg=\"subprocess done with err\" err=\"exit status 3\"\n");
  size_t wrote = find(r, "msg=wrote name=csv-out path=out.csv\n");
  size_t summary = find(r, "msg=summary skipped=1 passed=3 failed=1 goodJSONLines=17 ");
  EXPECT_LT(done, wrote);
  EXPECT_LT(wrote, summary);
  EXPECT_FALSE(testing::ReadFile(dir.Path("out.csv")).empty());
  EXPECT_EQ(r.out.find("subprocess error"), std::string::npos) << r.out;
}

TEST(SingleRunFakeGoTest, KilledBySignal) {
  TempDir dir;
  RunResult r = RunPlumet({}, fakeGoOptions(dir, "signal.sh"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  find(r, "level=WARN msg=\"subprocess done with err\" err=\"signal: killed\"\n");
  find(r, "msg=summary skipped=0 passed=0 failed=0 goodJSONLines=1 nonJSONLines=0 ");
  EXPECT_EQ(r.out.find("subprocess error"), std::string::npos) << r.out;
}

TEST(SingleRunFakeGoTest, OutputOfAProcessLeftBehindIsStillRead) {
  // The child has ended and been waited for, but a process it left behind
  // still holds its standard output: what that one writes belongs to the run.
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "late.sh");
  opts.timeoutSec = 60;
  RunResult r = RunPlumet({}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t done = find(r, "level=WARN msg=\"subprocess done with err\" err=\"exit status 3\"\n");
  size_t summary = find(r, "msg=summary skipped=0 passed=1 failed=0 goodJSONLines=1 ");
  EXPECT_LT(done, summary);
}

// Once too many lines are not JSON the result is decided: the child's whole
// group is stopped instead of waited for, however long it would go on.
TEST(SingleRunFakeGoTest, FloodStopsTheAnalysisAndTheChild) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "flood.sh");
  opts.timeoutSec = 60;
  RunResult r = RunPlumet({"-copy-out", "copy.txt"}, opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;
  size_t last = find(r, "noise line 100\n");
  size_t done = find(r, "level=WARN msg=\"subprocess done with err\" err=\"signal: terminated\"\n");
  size_t err = find(r,
                    "level=ERROR msg=\"error reading from go test subprocess\" "
                    "args=\"[test -json]\" err=\"too many non JSON lines\"\n");
  size_t fatal = find(r, "level=ERROR msg=\"subprocess error\" err=\"too many non JSON lines\"");
  EXPECT_LT(last, done);
  EXPECT_LT(done, err);
  EXPECT_LT(err, fatal);
  EXPECT_EQ(r.out.find("more output after"), std::string::npos);
  EXPECT_EQ(r.out.find("msg=summary"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("bin/flood-finished")));
  // The copy holds what the analysis read, and was closed.
  std::string copy = testing::ReadFile(dir.Path("copy.txt"));
  EXPECT_EQ(copy.rfind("noise line 0\n", 0), 0u);
  EXPECT_NE(copy.find("noise line 100\n"), std::string::npos);
  find(r, "msg=wrote name=copy-out path=copy.txt\n");
}

TEST(SingleRunFakeGoTest, HugeStreamWithCompressedCopy) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "huge.sh");
  RunResult r = RunPlumet({"-copy-out", "big.json.gz"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  find(r, "msg=summary skipped=0 passed=1 failed=0 goodJSONLines=200001 nonJSONLines=0 ");
  std::string expected = testing::RunCommand({"sh", fixture("fakego/huge.sh")}).out;
  std::string copy = testing::RunCommand({"gzip", "-dc", dir.Path("big.json.gz")}).out;
  EXPECT_EQ(copy.size(), expected.size());
  EXPECT_TRUE(copy == expected);
}

TEST(SingleRunFakeGoTest, GoMissingFromSearchPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path("empty"));
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env.emplace_back("PATH", dir.Path("empty"));
  RunResult r = RunPlumet({"-copy-out", "copy.json", "-csv-out", "out.csv", "./..."}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t start =
      find(r, "level=ERROR msg=\"could not start go test ...\" args=\"[test -json ./...]\" err=");
  size_t fatal = find(r, "level=ERROR msg=\"subprocess error\" err=");
  EXPECT_LT(start, fatal);
  EXPECT_EQ(r.out.find("msg=summary"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("copy.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out.csv")));
}

// ---- the source in-process: the error values it returns ----

// Collects log records and console text written from several threads.
class LockedWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    str_.append(data);
    return {};
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return str_;
  }

 private:
  std::mutex mu_;
  std::string str_;
};

struct InProcessRun {
  LockedWriter logOut;
  LockedWriter textOut;
  testOb ob;
  TestAnalysis a;

  explicit InProcessRun(std::vector<std::string> args) {
    ob.logger = std::make_shared<Logger>(Logger::Options{Level::Debug, false, Logger::Format::Text},
                                         logOut);
    ob.args = std::move(args);
    a.Logger = ob.logger.get();
    a.TextOut = &textOut;
  }
  ChildRun child() const { return ChildRun{ob.logger.get(), {goTestArgs(ob.args)}, nullptr}; }
};

TEST(SingleRunSourceTest, SubcommandErrorText) {
  Error e = subcommandError({"go", "test", "-json", "./..."}, 1);
  EXPECT_EQ(e.message(), "'[go test -json ./...]' failed with 1");
  EXPECT_TRUE(e.Is(ErrorKind::subcommand));
  EXPECT_TRUE(Error(ErrorKind::generic, "backtest: " + e.message(), e).Is(ErrorKind::subcommand));
  EXPECT_EQ(subcommandError({"go", "test", "-json"}, -1).message(),
            "'[go test -json]' failed with -1");
}

TEST(SingleRunSourceTest, ErrorsReturnedBySubprocessSource) {
  TempDir dir;
  const char* path = std::getenv("PATH");
  {
    testing::ScopedEnv env("PATH", installFakeGo(dir, "signal.sh") + ":" + (path ? path : ""));
    InProcessRun run({});
    Status st = processFromSubcommand(run.child(), run.a);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::subcommand));
    EXPECT_EQ(st.error().message(), "'[go test -json]' failed with -1");
    EXPECT_EQ(run.a.GoodJSONLines, 1);
  }
  {
    TempDir replayDir;
    testing::ScopedEnv env("PATH",
                           installFakeGo(replayDir, "replay.sh") + ":" + (path ? path : ""));
    testing::ScopedEnv stream("FAKE_GO_STREAM", fixture("captures/mixed.json"));
    testing::ScopedEnv code("FAKE_GO_EXIT", "1");
    InProcessRun run({"-run", "TestX", "./..."});
    Status st = processFromSubcommand(run.child(), run.a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "'[go test -json -run TestX ./...]' failed with 1");
    EXPECT_EQ(run.a.GoodJSONLines, 17);
    // The child's end is logged once all of its output was taken, and the
    // analysis finishes after that.
    std::string logs = run.logOut.str();
    size_t done = logs.find("msg=\"subprocess done with err\" err=\"exit status 1\"");
    size_t scan = logs.find("msg=\"stdout scan done\"");
    ASSERT_NE(done, std::string::npos) << logs;
    ASSERT_NE(scan, std::string::npos) << logs;
    EXPECT_LT(done, scan);
  }
}

TEST(SingleRunSourceTest, ExitStatusIsReadWhenChildSignalIsIgnored) {
  // A parent may start the tool with SIGCHLD ignored; ended children would
  // then be reaped by the kernel and their exit status lost.
  TempDir dir;
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", installFakeGo(dir, "replay.sh") + ":" + (path ? path : ""));
  testing::ScopedEnv stream("FAKE_GO_STREAM", fixture("captures/mixed.json"));
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  for (const char* code : {"0", "2"}) {
    SCOPED_TRACE(code);
    testing::ScopedEnv exitCode("FAKE_GO_EXIT", code);
    InProcessRun run({});
    Status st = processFromSubcommand(run.child(), run.a);
    if (std::string(code) == "0") {
      EXPECT_TRUE(st) << st.error().message() << "\n" << run.logOut.str();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "'[go test -json]' failed with 2");
    }
    EXPECT_EQ(run.a.GoodJSONLines, 17);
  }
  sigaction(SIGCHLD, &old, nullptr);
}

TEST(SingleRunSourceTest, FailedGoTestIsReturnedAfterTheOutputs) {
  // A non-zero exit of go test ends the run, not the process: the run mode
  // decides (a backtest goes on).
  TempDir dir;
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", installFakeGo(dir, "replay.sh") + ":" + (path ? path : ""));
  testing::ScopedEnv code("FAKE_GO_EXIT", "1");
  InProcessRun run({});
  const RunEnd end = testDoOne(run.ob, RunInput{sourceOf(run.ob), std::nullopt, Instant{}, {}});
  EXPECT_TRUE(end.goTestFailed);
  EXPECT_TRUE(end.source.has_value());
  EXPECT_EQ(end.interruptedBy, 0);
  EXPECT_EQ(endOfRun(end).status, 1);
  std::string logs = run.logOut.str();
  EXPECT_NE(logs.find("msg=\"subprocess done with err\" err=\"exit status 1\""), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("msg=summary skipped=0 passed=0 failed=0 goodJSONLines=0 nonJSONLines=0 "
                      "inTestTime=0s totalTestTime=0s\n"),
            std::string::npos)
      << logs;
}

}  // namespace
}  // namespace plumet

namespace plumet {
namespace {

// A copy-out file that is a named pipe whose reader goes away: writes must
// fail (the tool holds no read end of its own), so the run ends instead of
// blocking forever on a full pipe.
TEST(SingleRunFakeGoTest, CopyOutToAbandonedPipeDoesNotHang) {
  TempDir dir;
  RunOptions opts = fakeGoOptions(dir, "huge.sh");
  opts.timeoutSec = 60;
  ASSERT_EQ(::mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  RunResult r =
      testing::RunCommand({"sh", "-c", "head -c 100 pipe >/dev/null & exec \"$0\" -copy-out pipe",
                           testing::PlumetBinary()},
                          opts);
  EXPECT_FALSE(r.timedOut) << r.out.substr(0, 2000) << r.err;
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace plumet
