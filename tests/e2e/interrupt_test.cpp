// SPDX-License-Identifier: MIT
// Signals sent to the tool alone, outputs whose reader has gone, and output
// held open after `go test` ended: the tool must neither leave test
// processes behind, nor lose what it read, nor hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Starts the tool in the background with `args`, waits until the slow test
// has begun, sends `sig` to the tool's process alone, and reports the tool's
// exit status ("status=N"), then whether the test's late file appeared in
// the seconds after ("late" or "no late file").
std::string interruptScript(const std::string& args, const std::string& sig) {
  return "\"$0\" " + args +
         " >out.txt 2>err.txt &\n"
         "pid=$!\n"
         "i=0\n"
         "while [ ! -e \"$SLOW_STARTED\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
         "kill -" +
         sig +
         " $pid\n"
         "wait $pid\n"
         "echo status=$?\n"
         "sleep 4\n"
         "if [ -e \"$SLOW_LATE\" ]; then echo late; else echo no late file; fi\n";
}

RunOptions slowModule(const TempDir& dir, const std::string& at) {
  testing::CopyTree(testing::FixtureDir() + "/gomod/slow", at);
  RunOptions opts;
  opts.cwd = at;
  opts.env = testing::GoEnv();
  opts.env.push_back({"SLOW_STARTED", dir.Path("started")});
  opts.env.push_back({"SLOW_LATE", dir.Path("late")});
  opts.timeoutSec = 120;
  return opts;
}

TEST(InterruptTest, SignalStopsGoTestAndKeepsTheGzipCopy) {
  TempDir dir;
  RunOptions opts = slowModule(dir, dir.Path("mod"));
  RunResult r = testing::RunCommand(
      {"sh", "-c", interruptScript("-count=1 -copy-out copy.json.gz ./...", "TERM"),
       testing::PlumetBinary()},
      opts);
  ASSERT_FALSE(r.timedOut);
  // Ended by the signal itself, after the test process was stopped.
  EXPECT_TRUE(has(r.out, "status=143\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "no late file\n")) << r.out;
  // The compressed copy is one complete gzip stream holding what was read.
  std::string copy = testing::Gunzip(testing::ReadFile(dir.Path("mod/copy.json.gz")));
  EXPECT_TRUE(has(copy, R"("Action":"run","Package":"example.com/slow","Test":"TestSlowWrite")"))
      << copy;
  EXPECT_TRUE(has(testing::ReadFile(dir.Path("mod/out.txt")), "msg=wrote name=copy-out"));
}

TEST(InterruptTest, SignalStillWritesEveryRequestedOutput) {
  TempDir dir;
  RunOptions opts = slowModule(dir, dir.Path("mod"));
  opts.env.push_back({"GITHUB_STEP_SUMMARY", dir.Path("step.md")});
  RunResult r = testing::RunCommand(
      {"sh", "-c",
       interruptScript("-count=1 -gha -csv-out out.csv -json-out s.json -junit-out j.xml "
                       "-md-out s.md ./...",
                       "TERM"),
       testing::PlumetBinary()},
      opts);
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(has(r.out, "status=143\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "no late file\n")) << r.out;
  // The test that was running is in every output, as unfinished.
  const std::string junit = testing::ReadFile(dir.Path("mod/j.xml"));
  EXPECT_TRUE(has(junit, "name=\"TestSlowWrite\"")) << junit;
  EXPECT_TRUE(has(junit, "<failure")) << junit;
  EXPECT_TRUE(has(testing::ReadFile(dir.Path("mod/out.csv")), "TestSlowWrite"));
  EXPECT_TRUE(has(testing::ReadFile(dir.Path("mod/s.json")), "TestSlowWrite"));
  const std::string md = testing::ReadFile(dir.Path("mod/s.md"));
  EXPECT_TRUE(has(md, "TestSlowWrite (unfinished)")) << md;
  EXPECT_EQ(testing::ReadFile(dir.Path("step.md")), md);
}

TEST(InterruptTest, SecondSignalEndsAtOnce) {
  TempDir dir;
  std::string go =
      dir.Write("bin/go", testing::ReadFile(testing::FixtureDir() + "/fakego/stubborn.sh"));
  std::filesystem::permissions(go, std::filesystem::perms::owner_all);
  RunOptions opts;
  opts.cwd = dir.path();
  const char* path = std::getenv("PATH");
  opts.env = {{"PATH", dir.Path("bin") + ":" + (path ? path : "")},
              {"FAKE_GO_MARKER", dir.Path("started")}};
  opts.timeoutSec = 60;
  // The group ignores the first signal; the second ends the tool well
  // before the first one's grace period would.
  RunResult r = testing::RunCommand(
      {"sh", "-c",
       "\"$0\" -csv-out out.csv ./... >out.txt 2>err.txt &\n"
       "pid=$!\n"
       "i=0\n"
       "while [ ! -e started ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
       "kill -TERM $pid\n"
       "sleep 0.5\n"
       "t0=$(date +%s)\n"
       "kill -TERM $pid\n"
       "wait $pid\n"
       "echo status=$? took=$(( $(date +%s) - t0 ))\n",
       testing::PlumetBinary()},
      opts);
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(has(r.out, "status=143 took=0\n") || has(r.out, "status=143 took=1\n")) << r.out;
}

TEST(InterruptTest, SignalDuringABacktestStopsTheTestsBeforeTheRestore) {
  TempDir dir;
  const std::string repo = dir.Path("repo");
  RunOptions opts = slowModule(dir, repo);
  testing::Git(repo, {"init", "-q", "-b", "main"});
  testing::Git(repo, {"add", "."});
  testing::Git(repo, {"commit", "-q", "-m", "slow"});
  std::string head = testing::Git(repo, {"rev-parse", "HEAD"});
  RunResult r =
      testing::RunCommand({"sh", "-c", interruptScript("-count=1 -backtest-one HEAD ./...", "HUP"),
                           testing::PlumetBinary()},
                          opts);
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(has(r.out, "status=129\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "no late file\n")) << r.out;
  EXPECT_EQ(testing::Git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(testing::Git(repo, {"rev-parse", "HEAD"}), head);
}

// An output that is a named pipe whose reader has gone is that output's
// error: the other outputs and the summary are still written.
TEST(InterruptTest, OutputToAPipeWithoutReaderIsAnOrdinaryError) {
  TempDir dir;
  std::string events;
  for (int i = 0; i < 4000; ++i) {
    events += "{\"Action\":\"pass\",\"Package\":\"example.com/p\",\"Test\":\"TestNumber" +
              std::to_string(i) + "\",\"Elapsed\":0.01}\n";
  }
  dir.Write("cap.json", events);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  RunOptions opts;
  opts.cwd = dir.path();
  opts.timeoutSec = 60;
  for (const char* flag : {"-csv-out", "-json-out"}) {
    SCOPED_TRACE(flag);
    std::remove(dir.Path("other.json").c_str());
    const std::string other = std::string(flag) == "-csv-out" ? "-json-out" : "-csv-out";
    RunResult r =
        testing::RunCommand({"sh", "-c",
                             "head -c 10 fifo >/dev/null & sleep 0.2; \"$0\" -i cap.json " +
                                 std::string(flag) + " fifo " + other + " other.json",
                             testing::PlumetBinary()},
                            opts);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Broken pipe")) << r.out;
    EXPECT_TRUE(has(r.out, "msg=summary")) << r.out;
    EXPECT_GT(testing::ReadFile(dir.Path("other.json")).size(), 1000u);
  }
}

// `go test` has ended but left a process that holds its standard output: the
// rest is read for a bounded time, then the run ends with a warning.
TEST(InterruptTest, OutputHeldOpenAfterGoTestEndedIsGivenUp) {
  TempDir dir;
  std::string go =
      dir.Write("bin/go", testing::ReadFile(testing::FixtureDir() + "/fakego/holdout.sh"));
  std::filesystem::permissions(go, std::filesystem::perms::owner_all);
  RunOptions opts;
  opts.cwd = dir.path();
  const char* path = std::getenv("PATH");
  opts.env.push_back({"PATH", dir.Path("bin") + ":" + (path ? path : "")});
  opts.timeoutSec = 60;
  auto start = std::chrono::steady_clock::now();
  RunResult r = testing::RunPlumet({}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(has(r.out,
                  "level=WARN msg=\"stopped reading go test output: go test has ended, "
                  "but a process it started still holds its output open\" after=10s"))
      << r.out;
  EXPECT_TRUE(has(r.out, "passed=1")) << r.out;
}

}  // namespace
}  // namespace plumet
