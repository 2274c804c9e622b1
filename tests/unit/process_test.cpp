// SPDX-License-Identifier: MIT
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Exercises program lookup, output collection and child process handling with real files, shells
// and signals, and compares results and error texts exactly. The lookup tests build small
// directory trees, with exe writing a script and setting its execute bits, and then point PATH at
// them. The collection tests pass shell scripts to RunCollect and check both streams and the exit
// status. The last tests drive ChildProcess directly, from Spawn through reading the pipe to Wait
// or destruction. PATH and the current directory belong to the whole process, so the tests depend
// on them being set before each call.
std::string exe(const TempDir& dir, const std::string& rel) {
  std::string p = dir.Write(rel, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ProcessLookPath, SearchesPathInOrder) {
  TempDir dir;
  dir.Write("a/tool", "not executable");                    // skipped: no exec bit
  std::filesystem::create_directories(dir.Path("b/tool"));  // skipped: a directory
  std::string want = exe(dir, "c/tool");
  // Also a valid match, but later in PATH, so finding it would mean the order was not kept.
  exe(dir, "d/tool");
  // The missing directory stands before the match, so the search has to pass over it without
  // failing.
  ScopedEnv path("PATH", dir.Path("a") + ":" + dir.Path("b") + ":" + dir.Path("missing") + ":" +
                             dir.Path("c") + ":" + dir.Path("d"));
  auto got = LookPath("tool");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(ProcessLookPath, Errors) {
  TempDir dir;
  exe(dir, "bin/tool");
  dir.Write("bin/plain", "x");
  // A bare name that is not found gets the $PATH text, even when PATH or the name is empty. A name
  // with a slash is checked directly and its error gives the actual reason.
  struct Case {
    std::string path;
    std::string name;
    std::string want;
  } cases[] = {
      {dir.Path("bin"), "go", R"(exec: "go": executable file not found in $PATH)"},
      {"", "go", R"(exec: "go": executable file not found in $PATH)"},
      {dir.Path("bin"), "", R"(exec: "": executable file not found in $PATH)"},
      {dir.Path("bin"), dir.Path("bin/plain"),
       "exec: \"" + dir.Path("bin/plain") + "\": permission denied"},
      {dir.Path("bin"), dir.Path("bin/none"),
       "exec: \"" + dir.Path("bin/none") + "\": stat " + dir.Path("bin/none") +
           ": no such file or directory"},
      {dir.Path("bin"), dir.Path("bin"), "exec: \"" + dir.Path("bin") + "\": is a directory"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto got = LookPath(c.name);
    ASSERT_FALSE(got.has_value()) << c.name << " -> " << *got;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorKind::exec));
  }
}

TEST(ProcessLookPath, NameWithSlashIsUsedAsGiven) {
  TempDir dir;
  std::string p = exe(dir, "bin/tool");
  // With PATH empty a search could find nothing, so the result can only come from the given path.
  ScopedEnv path("PATH", "");
  auto got = LookPath(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, p);
}

TEST(ProcessLookPath, RelativeEntryMatchIsRefused) {
  // An empty PATH entry means the current directory; a program found there
  // (or through any relative entry) is never run.
  TempDir dir;
  exe(dir, "tool");
  // Saved because later tests read the current directory and the temporary one does not outlast
  // this test.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // These are an empty first entry, an explicit dot and empty entries at the end. The tool exists
  // in each case, so the error must say it was refused, not that it was not found.
  for (const char* p : {":/nonexistent", ".", "/nonexistent::"}) {
    ScopedEnv path("PATH", p);
    auto got = LookPath("tool");
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().message(),
              R"(exec: "tool": cannot run executable found relative to current directory)");
  }
  std::filesystem::current_path(cwd);
}

TEST(ProcessExitStatus, Describe) {
  // The status is written as code, then signal. A code of -1 goes with death by signal, while 128
  // with signal 0 is still an ordinary exit.
  struct Case {
    ExitStatus st;
    const char* want;
  } cases[] = {
      {{0, 0}, "exit status 0"},
      {{1, 0}, "exit status 1"},
      {{128, 0}, "exit status 128"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGSEGV}, "signal: segmentation fault"},
      {{-1, SIGABRT}, "signal: aborted"},
      {{-1, SIGPIPE}, "signal: broken pipe"},
      // Acronyms keep their capitals, as in the Go toolchain's texts.
      {{-1, SIGXCPU}, "signal: CPU time limit exceeded"},
      {{-1, SIGIO}, "signal: I/O possible"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.Describe(), c.want);
}

// The first item is argv[0], not the program to run; callers pass "/bin/sh" separately.
std::vector<std::string> sh(const std::string& script) {
  return {"sh", "-c", script};
}

TEST(ProcessRunCollect, Modes) {
  // The streams alternate, so Combined shows whether the order of writing is kept across them,
  // which two separate strings cannot show.
  std::string script =
      "printf 'o1\\n'; printf 'e1\\n' >&2; printf 'o2\\n'; printf 'e2\\n' >&2; exit 3";
  struct Case {
    CollectMode mode;
    const char* out;
    const char* err;
  } cases[] = {
      {CollectMode::Separate, "o1\no2\n", "e1\ne2\n"},
      {CollectMode::Combined, "o1\ne1\no2\ne2\n", ""},
      {CollectMode::StdoutOnly, "o1\no2\n", ""},
  };
  for (const Case& c : cases) {
    auto r = RunCollect("/bin/sh", sh(script), c.mode);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    // A non-zero exit is a result, not an error: r has a value and the code is in its status.
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.Success());
    EXPECT_EQ(r->status.Describe(), "exit status 3");
  }
}

TEST(ProcessRunCollect, ChildSeesNullStdinOurEnvAndArgv0AsGiven) {
  ScopedEnv v("PLUMET_PROCESS_TEST_VAR", "hello there");
  // cat returns at once only if standard input is empty; with an inherited terminal it would wait.
  // The kernel separates the arguments in cmdline with NUL bytes, which tr turns into spaces.
  auto r = RunCollect("/bin/sh",
                      {"given-name", "-c",
                       "cat; echo \"$PLUMET_PROCESS_TEST_VAR\"; pwd; "
                       "tr '\\0' ' ' < /proc/$$/cmdline"},
                      CollectMode::Separate);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string cwd = std::filesystem::current_path();
  std::string want = "hello there\n" + cwd + "\ngiven-name -c cat; ";
  // Only the start is compared, since the output goes on with the rest of the script's own text.
  EXPECT_EQ(r->out.substr(0, want.size()), want);
  EXPECT_TRUE(r->status.Success());
}

TEST(ProcessRunCollect, LargeOutputOnBothStreams) {
  // More than a pipe's capacity on each stream at once: reading only one of
  // them would deadlock.
  auto r = RunCollect("/bin/sh",
                      sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                         "head -c 1000000 /dev/zero >&2"),
                      CollectMode::Separate);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Standard error gets 3000000 bytes before standard output gets any, so a reader that emptied
  // standard output first would wait forever. The second part brings standard error to 4000000.
  EXPECT_EQ(r->out.size(), 2000000u);
  EXPECT_EQ(r->err.size(), 4000000u);
}

TEST(ProcessRunCollect, KilledBySignal) {
  // $$ is the shell's own pid, so it dies before the second echo, and what it wrote earlier must
  // still be returned.
  auto r = RunCollect("/bin/sh", sh("echo before; kill -9 $$; echo after"), CollectMode::Combined);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "before\n");
  EXPECT_EQ(r->status.code, -1);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->status.Describe(), "signal: killed");
}

TEST(ProcessRunCollect, StartFailure) {
  TempDir dir;
  std::string plain = dir.Write("plain", "data");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.Path("missing"), "fork/exec " + dir.Path("missing") + ": no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
  };
  for (const Case& c : cases) {
    // A program that cannot be started gives an error of the same kind as a failed lookup, not an
    // exit status.
    auto r = RunCollect(c.path, {"x"}, CollectMode::Separate);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::exec));
  }
}

TEST(ProcessChild, DestructorKillsAndReaps) {
  // Declared outside the block because the checks below need the pid after the object is gone.
  pid_t pid;
  {
    auto c =
        ChildProcess::Spawn("/bin/sleep", {"sleep", "30"}, ChildOutput::Null, ChildOutput::Null);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ChildProcess moved = std::move(*c);  // the moved-from object must not kill it
    pid = moved.Pid();
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer exists, not even as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means no such process; a failed kill alone could also mean missing permission.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessChild, PipeSeesEofAndWaitOnce) {
  auto c = ChildProcess::Spawn("/bin/sh", sh("echo hi; echo err >&2"), ChildOutput::Pipe,
                               ChildOutput::Null);
  ASSERT_TRUE(c.has_value());
  // Only a stream asked for as Pipe has a valid descriptor on the parent's side.
  EXPECT_FALSE(c->StderrPipe().Valid());
  std::string got;
  char buf[64];
  // The loop ends only when every write end is closed, so a copy left open in the parent would
  // make it hang here.
  ssize_t n;
  while ((n = ::read(c->StdoutPipe().Get(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "hi\n");
  auto st = c->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  // The first Wait has already collected the status, so a second one reports an error instead of
  // repeating it.
  EXPECT_FALSE(c->Wait().has_value());
  c->Kill();  // harmless after Wait
}

}  // namespace
}  // namespace plumet
