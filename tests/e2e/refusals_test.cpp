// SPDX-License-Identifier: MIT
// Input the built binary must refuse or survive rather than act on: a URL
// for init holding control characters, named pipes nobody reads, a standard
// output that takes nothing, a stop commit git cannot resolve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunCommand;
using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string mixedCapture() {
  return testing::FixtureDir() + "/captures/mixed.json";
}

// A line break in the URL would write option lines of its own into the file.
TEST(Refusals, InitUrlWithControlCharacters) {
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  dir.Write("init.conf", "init=http://a\x01i=x\n");
  struct Case {
    std::vector<std::string> args;
    std::string url;
  };
  const Case cases[] = {
      {{"-init", "http://x\ni=/etc/hostname"}, "http://x\ni=/etc/hostname"},
      {{"-init", "http://x\r"}, "http://x\r"},
      {{"-init=http://x\ty"}, "http://x\ty"},
      {{"-init", "http://x\x7f"}, "http://x\x7f"},
      {{"-plumet-conf", "init.conf"}, "http://a\x01i=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.url));
    dir.Write(".plumet", "post-url=old\n");
    RunResult r = RunPlumet(c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(
        " ERROR .plumet: refusing a url holding a control character: " + Quote(c.url) + "\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.Read(".plumet"), "post-url=old\n");
  }
}

// Each output opened on a named pipe without a reader fails at once with a
// clear error instead of blocking after the tests have finished.
TEST(Refusals, NamedPipeWithoutReader) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fakeGo = dir.Write("bin/go", "#!/bin/sh\ncat \"$FAKE_GO_STREAM\"\n");
  std::filesystem::permissions(fakeGo, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string err = "err=\"open " + fifo + ": no process is reading the named pipe\"";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fatal;  // the record that ends the run, if any
  };
  const Case cases[] = {
      {{"-i", mixedCapture(), "-csv-out", fifo}, 0, ""},
      {{"-i", mixedCapture(), "-json-out", fifo}, 0, ""},
      {{"-copy-out", fifo},
       1,
       "msg=\"could not create json output file\" path=" + fifo + " " + err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    RunOptions o;
    o.cwd = dir.path();
    o.timeoutSec = 30;
    o.env = {{"PATH", dir.Path("bin") + ":" + (path ? path : "")},
             {"FAKE_GO_STREAM", mixedCapture()}};
    RunResult r = RunPlumet(c.args, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "level=ERROR msg=\"could not create csv output file\" path=" + fifo +
                               " " + err + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, c.fatal)) << r.out;
    EXPECT_EQ(has(r.out, "msg=summary"), c.status == 0) << r.out;
  }
}

// With a reader the pipe is an ordinary output: one already open on the
// named pipe, or the pipe of a process substitution.
TEST(Refusals, NamedPipeWithReader) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  RunOptions o;
  o.cwd = dir.path();
  o.timeoutSec = 30;
  RunResult r = RunPlumet({"-i", mixedCapture(), "-csv-out", fifo}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "level=INFO msg=wrote name=csv-out path=" + fifo + "\n")) << r.out;
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(rd);
  const std::string head =
      "TestPackage,TestName,Result,Seconds\nexample.com/a,TestFail,fail,0.500\n";
  EXPECT_TRUE(got.starts_with(head)) << got;

  r = RunCommand({"bash", "-c", "exec \"$0\" -i \"$1\" -csv-out >(cat >sub.csv)",
                  testing::PlumetBinary(), mixedCapture()},
                 o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The reader may finish after the run.
  for (int i = 0; i < 500 && !dir.Read("sub.csv").ends_with("skip,0.250\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dir.Read("sub.csv").starts_with(head)) << dir.Read("sub.csv");
  EXPECT_TRUE(dir.Read("sub.csv").ends_with("skip,0.250\n")) << dir.Read("sub.csv");
}

// A fatal record that cannot be written to standard output goes to standard
// error as well: the reason for status 1 is never lost.
TEST(Refusals, FatalRecordsReachStandardErrorWhenStdoutIsFull) {
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  struct Case {
    std::string args;
    std::string record;
  };
  const Case cases[] = {
      // Failure output of the capture cannot be printed: the analysis ends
      // with that error, before any summary file is written.
      {"-i \"$1\" -csv-out x.csv",
       "level=ERROR msg=\"subprocess error\" err=\"write /dev/stdout: No space left on device\""},
      {"-backtest-n x",
       "level=ERROR msg=\"backtest-n must be an integer, strconv.Atoi: parsing "
       "\\\"x\\\": invalid syntax\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = RunCommand({"sh", "-c", "exec \"$0\" " + c.args + " >/dev/full",
                              testing::PlumetBinary(), mixedCapture()},
                             o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("time=")) << r.err;
    EXPECT_TRUE(has(r.err, c.record)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x.csv")));
}

// A stop commit that git cannot resolve would never match, and the loop
// would test the whole history: it is an error before anything is checked
// out. A name that resolves keeps selecting as before.
TEST(Refusals, StopCommitGitCannotResolve) {
  TempDir dir;
  const std::string repo = dir.Path("repo");
  std::filesystem::create_directories(repo);
  testing::Git(repo, {"init", "-q", "-b", "main"});
  testing::Git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
  testing::Git(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
  std::string first = testing::Git(repo, {"rev-parse", "HEAD~1"});
  RunOptions o;
  o.cwd = repo;
  const std::string history = "level=ERROR msg=\"error getting git history, ";
  struct Case {
    std::string name;
    std::string record;  // empty: the name resolves
  };
  const Case cases[] = {
      {"nonexistent", history + "\\\"nonexistent\\\" names no commit: exit status 128\\n"
                                "fatal: Needed a single revision\\n\"\n"},
      {"abcdef1", history + "\\\"abcdef1\\\" names no commit: exit status 128\\n"},
      {"HEAD^{tree}", history + "\\\"HEAD^{tree}\\\" names no commit: exit status 128\\n"},
      {"-x", history + "refusing stop commit \\\"-x\\\": a commit name must not start with "
                       "\\\"-\\\"\"\n"},
      {first.substr(0, 7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunPlumet({"-i", mixedCapture(), "-backtest-acommit=" + c.name}, o);
    if (c.record.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "msg=\"finish backtest loop\" n=1 ")) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.record)) << r.out;
    EXPECT_FALSE(has(r.out, "msg=backtest ")) << r.out;
  }
}

}  // namespace
}  // namespace plumet
