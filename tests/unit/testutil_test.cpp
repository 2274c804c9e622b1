// SPDX-License-Identifier: MIT
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace plumet::testing {
namespace {

// Checks the helpers other tests lean on: running a child process, temporary directories that
// remove themselves, and a writer that fails on request. The process tests start real programs
// through sh, so they need a POSIX shell, and the timeout test takes at least two seconds because
// it waits out two one-second limits.
TEST(TestUtilRunCommand, StreamsEnvCwdAndStdin) {
  TempDir dir;
  // This variable is set in the parent and not mentioned in opts.env, yet the child sees it empty:
  // RunCommand withholds it by itself. TESTUTIL_KEEP vanishes only because its nullopt entry asks
  // for that.
  ScopedEnv drop("PLUMET_TOKEN", "secret");
  ScopedEnv keep("TESTUTIL_KEEP", "kept");
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"TESTUTIL_SET", "set"}, {"TESTUTIL_KEEP", std::nullopt}};
  // 300000 bytes plus the five of "\nend\n" give the 300005 that wc reports. That is more than a
  // Linux pipe holds by default, so the input must be fed while the child reads.
  opts.stdinData = std::string(300000, 'x') + "\nend\n";
  RunResult r = RunCommand({"sh", "-c",
                            "wc -c; echo \"[$PLUMET_TOKEN][$TESTUTIL_KEEP][$TESTUTIL_SET]\"; pwd; "
                            "echo oops >&2; exit 7"},
                           opts);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "300005\n[][][set]\n" + dir.path() + "\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(TestUtilRunCommand, TimeoutKillsTheWholeGroup) {
  RunOptions opts;
  opts.timeoutSec = 1;
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must be ended too.
  RunResult r = RunCommand({"sh", "-c", "sleep 60 & echo started; wait"}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "started\n");
  // Well under the 60 s sleep, so waiting for the grandchild to finish would fail here, with room
  // left for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(20));

  // A child that closed its streams but keeps running is ended as well.
  r = RunCommand({"sh", "-c", "exec >/dev/null 2>&1; sleep 60"}, opts);
  // End of file on both streams must not be taken for the child's exit; the time limit still has
  // to apply.
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -1);
}

TEST(TestUtilRunCommand, MissingProgram) {
  RunResult r = RunCommand({"plumet-no-such-program-anywhere"});
  // The same status as a timeout; the text in err tells why it could not start.
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err, "");
}

TEST(TestUtilTempDir, WriteReadAndCleanup) {
  // Declared outside the block so the path can still be checked once the directory's destructor
  // has run.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    dir.Write("a/b/c.txt", "content");
    EXPECT_EQ(dir.Read("a/b/c.txt"), "content");
    // A missing file reads as empty text, so Read alone cannot tell it from an empty file.
    EXPECT_EQ(dir.Read("missing"), "");
    TempDir copy;
    CopyTree(dir.path(), copy.Path("tree"));
    EXPECT_EQ(copy.Read("tree/a/b/c.txt"), "content");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
// Each way of failing, and what is kept of the writes.
TEST(TestUtilFakeWriter, FailsOnDemand) {
  FakeWriter counted;
  counted.writesLeft = 1;
  EXPECT_TRUE(counted.Write("a").has_value());
  EXPECT_FALSE(counted.Write("b").has_value());
  EXPECT_FALSE(counted.Write("c").has_value());
  EXPECT_EQ(counted.got, "a");
  // writes records each attempt, refused ones too, while got holds only what was accepted.
  EXPECT_EQ(counted.writes, (std::vector<std::string>{"a", "b", "c"}));

  FakeWriter limited;
  limited.byteLimit = 3;
  EXPECT_TRUE(limited.Write("ab").has_value());
  // A write over the limit is refused whole: 2 + 2 passes 3, so nothing of "cd" is kept and the
  // single byte of "e" still fits.
  EXPECT_FALSE(limited.Write("cd").has_value());
  EXPECT_TRUE(limited.Write("e").has_value());
  EXPECT_EQ(limited.got, "abe");
  EXPECT_EQ(limited.Sizes(), (std::vector<size_t>{2, 2, 1}));

  FakeWriter picky;
  picky.failOn = "x";
  EXPECT_TRUE(picky.Write("ab").has_value());
  Status s = picky.Write("axb");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write failed");
  EXPECT_TRUE(s.error().Is(ErrorKind::io));

  auto broken = FakeWriter::Failing("broken pipe");
  EXPECT_EQ(broken.Write("").error().message(), "broken pipe");
}

}  // namespace plumet::testing
