// SPDX-License-Identifier: MIT
// What a CI user relies on: messages that name the output at fault, input
// read however it arrives, package lines shown once, options checked before
// the run, commands from the tests kept inert under GitHub Actions, and
// children that end with the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". Used where a text must appear exactly once and `has` would not notice a repeat.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

std::string fixture(const std::string& rel) {
  return testing::FixtureDir() + "/" + rel;
}

// Runs in `dir` with fixtures/fakego/<script> as `go` first on the path.
RunOptions fakeGo(const TempDir& dir, const std::string& script) {
  // The script is stored under the name `go`, because the tool finds its command by that name on
  // the path.
  std::string go = dir.Write("bin/go", testing::ReadFile(fixture("fakego/" + script)));
  // Without the execute permission the path search would pass over the script and could reach a
  // real `go`.
  std::filesystem::permissions(go, std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = dir.path();
  const char* path = std::getenv("PATH");
  // The script's folder goes first so that it wins, and the old path stays behind it so that other
  // commands are still found. The assignment replaces the whole list, so tests add their own
  // variables after calling this. The existence of the `go-ran` file tells a test whether the
  // command was started.
  o.env = {{"PATH", dir.Path("bin") + ":" + (path ? path : "")},
           {"FAKE_GO_MARKER", dir.Path("go-ran")}};
  return o;
}

// Copies fixtures/gomod/<module> into `dir`/mod and runs the real go there.
RunOptions goModule(const TempDir& dir, const std::string& module) {
  // The run works on a copy, so files it writes land in the temporary folder and not among the
  // fixtures.
  testing::CopyTree(fixture("gomod/" + module), dir.Path("mod"));
  RunOptions o;
  o.cwd = dir.Path("mod");
  o.env = testing::GoEnv();
  return o;
}

TEST(CiTrust, EachOutputNamesItselfWhenItCannotBeCreated) {
  // Two outputs fail in one run, so the test also shows that the first failure does not keep the
  // second from being reported.
  RunResult r = RunPlumet({"-i", fixture("captures/mixed.json"), "-junit-out", "/nonexistent/j.xml",
                           "-md-out", "/nonexistent/s.md"});
  EXPECT_TRUE(has(r.out, "msg=\"could not create junit xml output file\" path=/nonexistent/j.xml"))
      << r.out;
  EXPECT_TRUE(has(r.out, "msg=\"could not create markdown output file\" path=/nonexistent/s.md"))
      << r.out;
  EXPECT_FALSE(has(r.out, "could not create csv output file")) << r.out;
  // The summary files keep their words.
  r = RunPlumet({"-i", fixture("captures/mixed.json"), "-csv-out", "/nonexistent/c.csv"});
  EXPECT_TRUE(has(r.out, "msg=\"could not create csv output file\" path=/nonexistent/c.csv"))
      << r.out;
}

TEST(CiTrust, StepSummaryFifoWithoutReaderIsAnErrorNotAHang) {
  TempDir d;
  // Opening a named pipe for writing normally waits until some process opens it for reading, and
  // here none does.
  ASSERT_EQ(::mkfifo(d.Path("summary").c_str(), 0600), 0);
  RunOptions o;
  o.env = {{"GITHUB_STEP_SUMMARY", d.Path("summary")}};
  // Turns a hang into `timedOut`, so the test fails instead of blocking the whole suite.
  o.timeoutSec = 30;
  RunResult r = RunPlumet({"-gha", "-i", fixture("captures/mixed.json")}, o);
  EXPECT_FALSE(r.timedOut);
  // A job summary that cannot be written is logged, but the run keeps its status and still prints
  // its summary line.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "msg=\"could not append job summary\"")) << r.out;
  EXPECT_TRUE(has(r.out, "no process is reading the named pipe")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=summary")) << r.out;
}

TEST(CiTrust, GzipInputIsFoundByItsMagicBytes) {
  const std::string gz = testing::ReadFile(fixture("captures/mixed.json.gz"));
  RunResult plain = RunPlumet({"-i", fixture("captures/mixed.json")});
  // The text from the summary to the end is the yardstick for the other two runs; what comes
  // before it is not compared.
  const std::string want = plain.out.substr(plain.out.find("msg=summary"));
  // On standard input, and under a name without ".gz".
  RunOptions o;
  o.stdinData = gz;
  RunResult piped = RunPlumet({"-i", "-"}, o);
  EXPECT_FALSE(has(piped.out, "too many non JSON lines")) << piped.out;
  // Must be an ASSERT: without a match, find gives npos and the substr on the next line would
  // throw.
  ASSERT_TRUE(has(piped.out, "msg=summary")) << piped.out;
  EXPECT_EQ(piped.out.substr(piped.out.find("msg=summary")), want);
  TempDir d;
  const std::string renamed = d.Write("capture.json", gz);
  RunResult named = RunPlumet({"-i", renamed});
  ASSERT_TRUE(has(named.out, "msg=summary")) << named.out;
  EXPECT_EQ(named.out.substr(named.out.find("msg=summary")), want);
  EXPECT_EQ(named.status, plain.status);
}

TEST(CiTrust, MisspeltOptionIsWarnedAboutBeforeTheRun) {
  TempDir d;
  RunOptions o = fakeGo(d, "marker.sh");
  // The misspelt `-pkg-line` stands twice, first as an option and then as the value of `-run`, so
  // exactly one warning is due. `--csv-outt=x.csv` covers the double dash and an attached value,
  // and `-jsn-out` comes after `-args`, where it belongs to the test binary.
  RunResult r = RunPlumet({"-pkg-line", "-run", "-pkg-line", "--csv-outt=x.csv", "-cover", "./...",
                           "-args", "-jsn-out"},
                          o);
  EXPECT_EQ(count(r.out, "unknown option -pkg-line passed to go test; did you mean -pkg-lines?"),
            1u)
      << r.out;
  EXPECT_TRUE(has(r.out, "unknown option --csv-outt passed to go test; did you mean -csv-out?"))
      << r.out;
  // go test's own flags, a flag's value and the test binary's arguments are
  // left alone.
  EXPECT_FALSE(has(r.out, "-cover passed")) << r.out;
  EXPECT_FALSE(has(r.out, "-jsn-out")) << r.out;
  EXPECT_LT(r.out.find("unknown option"), r.out.find("msg=summary"));
}

TEST(CiTrust, DuplicateOutputPathsAreRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first case gives one name to three outputs and expects a pair to be named. In the second,
  // the paths are equal only once `./out/../out` is reduced to `out`. In the third, a relative
  // option meets the path held by GITHUB_STEP_SUMMARY, which counts because `-gha` is given. The
  // quotes are escaped because the log quotes the whole message.
  const Case cases[] = {
      {{"-junit-out", "x", "-md-out", "x", "-csv-out", "x"},
       "-csv-out and -junit-out name the same file \\\"x\\\""},
      {{"-json-out", "out/r-%T.json", "-copy-out", "./out/../out/r-%T.json"},
       "-copy-out and -json-out name the same file"},
      {{"-md-out", "s.md", "-gha"}, "-md-out and GITHUB_STEP_SUMMARY name the same file"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so a `go-ran` file from an earlier one cannot be mistaken for
    // this one's.
    TempDir d;
    RunOptions o = fakeGo(d, "marker.sh");
    o.env.push_back({"GITHUB_STEP_SUMMARY", d.Path("s.md")});
    RunResult r = RunPlumet(c.args, o);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_TRUE(has(r.out, c.want)) << r.out;
    // No marker means that the refusal came before `go` was started, so no test time was spent on
    // a run that could not keep its outputs apart.
    EXPECT_FALSE(std::filesystem::exists(d.Path("go-ran"))) << c.want;
  }
  // Standard output may be named twice.
  TempDir d;
  RunOptions o = fakeGo(d, "marker.sh");
  RunResult r = RunPlumet({"-csv-out", "-", "-json-out", "-"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CiTrust, StrictChecksTheRequestedWorkBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each case fails for a reason known before any test runs: a folder that does not exist, a URL
  // scheme that is not accepted, and a commit placeholder in a folder without a git repository.
  const Case cases[] = {
      {{"-csv-out", "missing/r.csv"},
       "strict: the folder of -csv-out \\\"missing/r.csv\\\" does not exist"},
      {{"-post-url", "ftp://example.invalid/x"},
       "strict: post-url \\\"ftp://example.invalid/x\\\""},
      {{"-junit-out", "j-%H.xml"}, "strict: an output path holds %H, but there is no git commit"},
  };
  for (const Case& c : cases) {
    TempDir d;
    RunOptions o = fakeGo(d, "marker.sh");
    // A copy, because the unchanged arguments are needed again for the run without `-strict`.
    std::vector<std::string> args = c.args;
    args.push_back("-strict");
    RunResult r = RunPlumet(args, o);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_TRUE(has(r.out, c.want)) << r.out;
    // Has to be checked before the second run, which uses the same folder and is expected to
    // create this very file.
    EXPECT_FALSE(std::filesystem::exists(d.Path("go-ran"))) << c.want;
    // Without -strict the same run goes ahead.
    RunResult lax = RunPlumet(c.args, o);
    EXPECT_TRUE(std::filesystem::exists(d.Path("go-ran"))) << c.want << lax.out;
  }
  // A backtest needs a clean tree.
  TempDir d;
  RunOptions o = fakeGo(d, "marker.sh");
  testing::Git(d.path(), {"init", "-q"});
  d.Write("f.txt", "one\n");
  testing::Git(d.path(), {"add", "f.txt"});
  testing::Git(d.path(), {"commit", "-qm", "one"});
  // Changes a file that is already committed, so the tree is dirty by a tracked change. Without
  // the commit before it there would be nothing to differ from.
  d.Write("f.txt", "changed\n");
  RunResult r = RunPlumet({"-strict", "-backtest-n", "1"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "strict: the working tree has changes")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(d.Path("go-ran")));
}

TEST(CiTrust, PackageLinesShowFailAndCoverageOnce) {
  TempDir d;
  RunOptions o = goModule(d, "ci");
  // The first package ends without a proper result and supplies the FAIL line; the second passes
  // and supplies the coverage figure.
  RunResult r = RunPlumet({"-pkg-lines", "-count=1", "-cover", "./exiter", "./pass"}, o);
  EXPECT_EQ(count(r.out, "FAIL\texample.com/ci/exiter\t"), 1u) << r.out;
  // The test binary prints a coverage line of its own and the "ok" line repeats the figure.
  // Showing both would make this 2.
  EXPECT_EQ(count(r.out, "coverage: "), 1u) << r.out;
  EXPECT_TRUE(has(r.out, "ok  \texample.com/ci/pass\t")) << r.out;
}

TEST(CiTrust, ShardWithGoFilesRunsThemWholeOnTheFirstShard) {
  TempDir d;
  RunOptions o = goModule(d, "ci");
  // Files named on the command line form one package that cannot be divided, so shard 1 of 2 runs
  // all of it.
  RunResult first =
      RunPlumet({"-shard", "1/2", "-count=1", "pass/pass.go", "pass/pass_test.go"}, o);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(has(first.out, "passed=")) << first.out;
  EXPECT_FALSE(has(first.out, "passed=0 ")) << first.out;
  RunResult second =
      RunPlumet({"-shard", "2/2", "-count=1", "pass/pass.go", "pass/pass_test.go"}, o);
  // A shard left without work succeeds, so a CI matrix with more shards than packages does not
  // fail for it.
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(has(second.out, "shard has no packages, nothing to run")) << second.out;
}

TEST(CiTrust, ShardTimesSkipsWhatIsNoRegularFile) {
  TempDir d;
  RunOptions o = fakeGo(d, "manypkgs.sh");
  o.env.push_back({"FAKE_GO_PACKAGES", "3"});
  o.env.push_back({"FAKE_GO_LOG", d.Path("calls.log")});
  std::filesystem::create_directories(d.Path("times"));
  ASSERT_EQ(::mkfifo(d.Path("times/fifo.csv").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", d.Path("times/zero.csv"));
  o.timeoutSec = 60;
  RunResult r = RunPlumet({"-shard-plan", "2", "-shard-times", "times/*", "./..."}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "{\"include\":[")) << r.out;
  // One warning for each of the two files. They go to standard error, which leaves standard output
  // to the JSON plan.
  EXPECT_EQ(count(r.err, "msg=\"shard-times file skipped\""), 2u) << r.err;
}

TEST(CiTrust, InterruptDuringGoListLeavesNoChildBehind) {
  TempDir d;
  RunOptions o = fakeGo(d, "slowlist.sh");
  o.env.push_back({"FAKE_GO_PIDFILE", d.Path("list.pid")});
  o.timeoutSec = 60;
  // The shell starts the tool in the background and waits up to 300 times 0.1 s, or 30 s, for the
  // fake `go` to write its process id, so the signal arrives while the listing is running. After
  // the tool ends, the child gets half a second to disappear. `kill -0` sends nothing and just
  // asks whether the process exists; a child still there is killed, so the test leaves none
  // behind.
  RunResult r = testing::RunCommand(
      {"sh", "-c",
       "\"$0\" -shard 1/2 ./... >out.txt 2>err.txt &\n"
       "pid=$!\n"
       "i=0\n"
       "while [ ! -s list.pid ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
       "kill -TERM $pid\n"
       "wait $pid\n"
       "echo status=$?\n"
       "sleep 0.5\n"
       "if kill -0 $(cat list.pid) 2>/dev/null; then echo left; kill $(cat list.pid); "
       "else echo gone; fi\n",
       testing::PlumetBinary()},
      o);
  // 143 is 128 + 15, the shell's status for a process ended by SIGTERM.
  EXPECT_TRUE(has(r.out, "status=143")) << r.out;
  EXPECT_TRUE(has(r.out, "gone")) << r.out;
}

// A stream whose tests try to act as workflow commands: a line that stops
// command processing, an annotation of their own, and a test name with a
// carriage return that would start a forged annotation.
std::string hostileStream() {
  const std::string pkg = "example.com/evil";
  // Builds one event and leaves out Test and Output when they are empty, so an event with neither
  // speaks for the package. Nothing is escaped here: callers pass text that is already
  // JSON-escaped, such as `\\n` in the source for a JSON `\n`.
  auto line = [&](const std::string& action, const std::string& test, const std::string& out) {
    std::string s = "{\"Action\":\"" + action + "\",\"Package\":\"" + pkg + "\"";
    if (!test.empty()) s += ",\"Test\":\"" + test + "\"";
    if (!out.empty()) s += ",\"Output\":\"" + out + "\"";
    return s + "}\n";
  };
  // The carriage return is still a JSON escape here and becomes a real one when the tool decodes
  // the name.
  const std::string evil = "Evil\\r::error file=x.go,line=1::forged";
  std::string s;
  s += line("run", "TestStop", "");
  s += line("output", "TestStop", "::stop-commands::tok\\n");
  s += line("output", "TestStop", "::add-mask::secret\\n");
  s += line("fail", "TestStop", "");
  s += line("run", evil, "");
  s += line("output", evil, "##[error]forged too\\n");
  s += line("fail", evil, "");
  // Added without `line`, so it is no JSON event and reaches the log as an echoed line, another
  // way for text to get there.
  s += "::error file=y.go,line=2::echoed\n";
  s += line("fail", "", "");
  return s;
}

TEST(CiTrust, GhaKeepsWhatTheTestsPrintFromActingAsCommands) {
  TempDir d;
  const std::string capture = d.Write("evil.json", hostileStream());
  RunResult r = RunPlumet({"-gha", "-i", capture});
  const std::string& out = r.out;
  ASSERT_TRUE(out.starts_with("::stop-commands::")) << out;
  // The prefix `::stop-commands::` is 17 characters long, so the token runs from index 17 to the
  // end of the first line.
  const std::string token = out.substr(17, out.find('\n') - 17);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, "tok");
  // GitHub Actions obeys commands again once it sees the token between double colons, so this
  // position divides the log into an inert part and an active one.
  const size_t resume = out.find("::" + token + "::\n");
  ASSERT_NE(resume, std::string::npos) << out;
  // Everything from the tests comes before the resume; the tool's own
  // annotations after it.
  EXPECT_LT(out.find("::stop-commands::tok"), resume);
  EXPECT_LT(out.find("::error file=y.go,line=2::echoed"), resume);
  EXPECT_GT(out.find("::error title=example.com/evil TestStop::"), resume) << out;
  // No raw carriage return from a name reaches the log; the annotation's
  // title carries it escaped.
  EXPECT_FALSE(has(out.substr(0, resume), "Evil\r")) << out;
  // Before the resume the name is shown with its carriage return as the visible text `\x0d`, so it
  // cannot start a new line. In the annotation's title the colons are escaped too, as %3A.
  EXPECT_TRUE(has(out, "Evil\\x0d::error file=x.go,line=1::forged")) << out;
  EXPECT_TRUE(has(out.substr(resume), "title=example.com/evil Evil%0D%3A%3Aerror")) << out;
  // A second run takes a new token.
  RunResult again = RunPlumet({"-gha", "-i", capture});
  // A token that stayed the same could be printed by a test that had seen an earlier log, and
  // commands would resume too soon.
  EXPECT_FALSE(has(again.out, token));
  // Without -gha nothing changes.
  RunResult plain = RunPlumet({"-i", capture});
  EXPECT_FALSE(plain.out.starts_with("::stop-commands::")) << plain.out;
  EXPECT_TRUE(has(plain.out, "Evil\r::error")) << plain.out;
}

TEST(CiTrust, DamagedStreamStillWritesTheOutputsOfWhatWasRead) {
  // Two shards' copies joined, the second cut short as by a killed job.
  TempDir d;
  const std::string first = testing::ReadFile(fixture("captures/mixed.json.gz"));
  std::string second;
  // Enough events that half of the compressed data still yields some. TestZ0 comes first, so it is
  // the one looked for in the outputs.
  for (int i = 0; i < 2000; i++) {
    second += "{\"Action\":\"pass\",\"Package\":\"example.com/z\",\"Test\":\"TestZ" +
              std::to_string(i) + "\"}\n";
  }
  second = testing::Deflate(second, 31);
  // Keeps the front half, so the member begins properly and then breaks off without its end.
  second.resize(second.size() / 2);
  RunOptions o;
  o.cwd = d.path();
  o.stdinData = first + second;
  RunResult r = RunPlumet(
      {"-igz", "-i", "-", "-junit-out", "j.xml", "-csv-out", "c.csv", "-md-out", "s.md"}, o);
  EXPECT_EQ(r.status, 1) << r.out;
  const size_t damaged = r.out.find("level=ERROR msg=\"stream damaged\" line=");
  ASSERT_NE(damaged, std::string::npos) << r.out;
  // Looks just at the 200 characters from the start of the record, so an offset printed much later
  // does not count.
  EXPECT_TRUE(has(r.out.substr(damaged, 200), " offset=")) << r.out;
  const size_t fatal = r.out.find("msg=\"subprocess error\"");
  EXPECT_NE(fatal, std::string::npos) << r.out;
  // The outputs are written before the error that ends the run, so a damaged stream does not cost
  // the results already read.
  EXPECT_LT(r.out.find("msg=wrote name=junit-out"), fatal) << r.out;
  // The first shard's tests are all there, and what was read of the second.
  const std::string junit = d.Read("j.xml");
  EXPECT_TRUE(has(junit, "example.com/a")) << junit;
  EXPECT_TRUE(has(junit, "TestZ0")) << junit;
  EXPECT_TRUE(has(d.Read("c.csv"), "TestZ0"));
  EXPECT_TRUE(has(d.Read("s.md"), "**FAIL**"));
  // The files are kept but no summary line is printed, since its counts would cover just a part of
  // the stream.
  EXPECT_FALSE(has(r.out, "msg=summary")) << r.out;
}

TEST(CiTrust, LongLineInALiveRunKeepsTheOutputsAndSaysTheCopyIsPartial) {
  TempDir d;
  RunOptions o = fakeGo(d, "replay.sh");
  std::string stream =
      "{\"Action\":\"run\",\"Package\":\"example.com/k\",\"Test\":\"TestBefore\"}\n"
      "{\"Action\":\"pass\",\"Package\":\"example.com/k\",\"Test\":\"TestBefore\"}\n";
  // This is the third line of the stream and is over the length limit, which is why the damage is
  // expected at line=3. TestBefore lies ahead of it and must reach the CSV.
  stream += std::string(70000, 'x') + "\n";
  stream += "{\"Action\":\"pass\",\"Package\":\"example.com/k\",\"Test\":\"TestAfter\"}\n";
  o.env.push_back({"FAKE_GO_STREAM", d.Write("stream.json", stream)});
  RunResult r = RunPlumet({"-copy-out", "copy.json", "-csv-out", "c.csv", "./..."}, o);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "msg=\"stream damaged\" line=3 offset=")) << r.out;
  EXPECT_TRUE(has(d.Read("c.csv"), "TestBefore"));
  EXPECT_TRUE(has(r.out,
                  "level=WARN msg=\"wrote only the part of the stream that was read\" "
                  "name=copy-out"))
      << r.out;
  // The usual success message must not appear beside the warning, or a partial copy would look
  // like a whole one.
  EXPECT_FALSE(has(r.out, "msg=wrote name=copy-out")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=\"subprocess error\"")) << r.out;
}

TEST(CiTrust, StrictFailsTheRunWhenAnOutputFails) {
  TempDir d;
  // A pipe without a reader makes just the Markdown output fail, while the capture itself is read
  // without trouble.
  ASSERT_EQ(::mkfifo(d.Path("fifo.md").c_str(), 0600), 0);
  RunOptions o;
  o.cwd = d.path();
  o.timeoutSec = 60;
  const std::vector<std::string> args{
      "-i", fixture("captures/mixed.json"), "-md-out", "fifo.md", "-csv-out", "c.csv"};
  RunResult lax = RunPlumet(args, o);
  // The same failure leaves the status at 0 here and turns it to 1 below, so `-strict` alone makes
  // the difference.
  EXPECT_EQ(lax.status, 0) << lax.out;
  std::vector<std::string> strict = args;
  strict.push_back("-strict");
  RunResult r = RunPlumet(strict, o);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "level=ERROR msg=\"strict: an output, report or upload failed\""))
      << r.out;
  EXPECT_TRUE(has(r.out, "msg=summary")) << r.out;
  // One failing output does not hold back the others, even under `-strict`.
  EXPECT_TRUE(has(d.Read("c.csv"), "TestPass"));
}

TEST(CiTrust, OutOfMemoryIsACleanErrorAndTheCopyStaysReadable) {
#ifdef PLUMET_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitized binary reserves more address space than the limit";
#endif
  TempDir d;
  RunOptions o = fakeGo(d, "memhog.sh");
  o.timeoutSec = 120;
  // `ulimit -v` counts in KiB, so the limit is about 586 MiB of address space. It has to be set in
  // a shell, and `exec` then puts the tool in the shell's place, so the status seen is the tool's
  // own.
  RunResult r =
      testing::RunCommand({"sh", "-c", "ulimit -v 600000; exec \"$0\" -copy-out copy.json.gz ./...",
                           testing::PlumetBinary()},
                          o);
  // Messages show at most the first 2,000 characters, since the output of this run may be very
  // large.
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000) << r.err;
  EXPECT_TRUE(has(r.out, "level=ERROR msg=\"out of memory\"")) << r.out.substr(0, 2000);
  // The C++ runtime prints this when an exception is not caught, so its absence shows that the
  // tool ended on its own terms.
  EXPECT_FALSE(has(r.err, "terminate called")) << r.err;
  // `gzip -t` reads the file through to its checksum and length, so it passes only if the copy was
  // properly finished after memory ran out.
  RunResult check = testing::RunCommand({"gzip", "-t", d.Path("copy.json.gz")});
  EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
}  // namespace plumet
