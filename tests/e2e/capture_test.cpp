// SPDX-License-Identifier: MIT
// Reading saved event streams: plain and gzip files, standard input, and the
// faults that end such a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

// Runs `cat` and takes its captured output, so compressed fixtures arrive byte for byte, NUL bytes
// included. A failed `cat` is recorded as a non-fatal failure naming `rel`, and the caller goes on
// with whatever was printed.
std::string readFixture(const std::string& rel) {
  RunResult r = testing::RunCommand({"cat", testing::FixtureDir() + "/" + rel});
  EXPECT_EQ(r.status, 0) << rel;
  return r.out;
}

// What every reading of captures/mixed.json prints and logs.
const char* const kMixedSummary =
    "msg=summary skipped=1 passed=3 failed=1 goodJSONLines=17 nonJSONLines=1 "
    "inTestTime=3.25s totalTestTime=3.5s\n";
// Searched for as one block, so the heading, the run line and the test's output must follow each
// other with nothing between them.
const char* const kMixedLive =
    "--- FAIL: example.com/a TestFail\n=== RUN   TestFail\n    a_test.go:9: it broke\n";
// The live heading has a colon after FAIL and this one has none, so a search for either cannot
// land on the other.
const char* const kMixedReport =
    "--- FAIL example.com/a TestFail\nBUILD FAILED\n# example.com/b\nb_test.go:3:1: syntax error\n";

// Takes the position of five blocks in the output and requires them to rise: live failure, slow
// tests, slow packages, failure report, summary. An ASSERT in here returns from this helper and
// not from the calling test, so a loop over several inputs goes on to its next case.
void expectMixedRun(const RunResult& r, const std::string& label) {
  SCOPED_TRACE(label);
  // The capture holds a failed test (failed=1), yet status 0 is expected: reading a saved stream
  // to its end is a success whatever its tests did.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("some noise between events\n"), std::string::npos) << r.out;
  size_t live = r.out.find(kMixedLive);
  size_t slow =
      r.out.find("# slow tests\n1.50s\texample.com/a TestPass\n1.00s\texample.com/a TestParent\n");
  // The block starts at the last slow test and runs into the next heading, so it also shows that
  // no further slow test is listed after TestSkip.
  size_t pkgs =
      r.out.find("0.25s\texample.com/a TestSkip\n# slow packages\n3.25s\texample.com/a\n");
  size_t report = r.out.find(kMixedReport);
  size_t summary = r.out.find(kMixedSummary);
  // These must come before the comparisons. npos is the largest size_t, so a missing summary would
  // otherwise satisfy `report < summary`.
  ASSERT_NE(live, std::string::npos) << r.out;
  ASSERT_NE(slow, std::string::npos) << r.out;
  ASSERT_NE(pkgs, std::string::npos) << r.out;
  ASSERT_NE(report, std::string::npos) << r.out;
  ASSERT_NE(summary, std::string::npos) << r.out;
  EXPECT_LT(live, slow);
  EXPECT_LT(slow, pkgs);
  EXPECT_LT(pkgs, report);
  EXPECT_LT(report, summary);
}

TEST(CaptureTest, ReadsTheSameStreamInEveryForm) {
  TempDir dir;
  const std::string plain = readFixture("captures/mixed.json");
  const std::string gz = readFixture("captures/mixed.json.gz");
  dir.Write("mixed.json", plain);
  dir.Write("mixed.json.gz", gz);
  dir.Write("mixed.bin", gz);      // compressed, but only the flag says so
  dir.Write("mixed.json.GZ", gz);  // upper case: not a gzip name
  // Two gzip members, split inside a line.
  testing::RunResult two =
      testing::RunCommand({"sh", "-c", "head -c 700 \"$0\" | gzip; tail -c +701 \"$0\" | gzip",
                           dir.Path("mixed.json")});
  // `head -c 700` gives bytes 1 to 700 and `tail -c +701` starts at byte 701, so the two members
  // join with no byte lost or repeated.
  ASSERT_EQ(two.status, 0) << two.err;
  dir.Write("members.json.gz", two.out);

  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stdinData;
  };
  // The flag stands before `-i` in some cases and after it in others, so its place on the command
  // line must not matter.
  const std::vector<Case> cases = {
      {"plain file", {"-i", dir.Path("mixed.json")}, ""},
      {"gzip by name", {"-i", dir.Path("mixed.json.gz")}, ""},
      {"gzip by flag", {"-igz", "-i", dir.Path("mixed.bin")}, ""},
      {"concatenated gzip members", {"-i", dir.Path("members.json.gz")}, ""},
      {"upper-case suffix with the flag", {"-i", dir.Path("mixed.json.GZ"), "-igz"}, ""},
      {"standard input", {"-i", "-"}, plain},
      {"compressed standard input", {"-i", "-", "-igz"}, gz},
  };
  for (const Case& c : cases) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.stdinData = c.stdinData;
    expectMixedRun(RunPlumet(c.args, opts), c.label);
  }
}

TEST(CaptureTest, UpperCaseSuffixIsReadByItsContent) {
  // ".GZ" is not the gzip suffix, but gzip's magic bytes tell what it is.
  TempDir dir;
  dir.Write("mixed.json.GZ", readFixture("captures/mixed.json.gz"));
  RunOptions opts;
  opts.cwd = dir.path();
  expectMixedRun(RunPlumet({"-i", dir.Path("mixed.json.GZ")}, opts), "mixed.json.GZ");
}

TEST(CaptureTest, EmptyAndQuietStreamsSucceed) {
  TempDir dir;
  dir.Write("empty.json", "");
  std::string hundred;
  // Numbered 0 to 99, so the first and the last line can be looked for. One more such line would
  // end the run, as the 101-line case in FaultsEndTheRunWithStatusOne shows.
  for (int i = 0; i < 100; ++i) hundred += "not an event " + std::to_string(i) + "\n";
  dir.Write("hundred.json", hundred);

  RunOptions opts;
  opts.cwd = dir.path();
  RunResult r = RunPlumet({"-i", dir.Path("empty.json")}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("msg=summary skipped=0 passed=0 failed=0 goodJSONLines=0 nonJSONLines=0 "
                       "inTestTime=0s totalTestTime=0s\n"),
            std::string::npos)
      << r.out;
  // With no events at all the report headings are left out, not printed over empty lists.
  EXPECT_EQ(r.out.find("# slow"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--- FAIL"), std::string::npos) << r.out;

  // 100 lines that are not events are tolerated, each echoed.
  r = RunPlumet({"-i", dir.Path("hundred.json")}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("not an event 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("not an event 99\n"), std::string::npos);
  // The space after 100 ends the number, so a count such as 1000 would not match.
  EXPECT_NE(r.out.find("goodJSONLines=0 nonJSONLines=100 "), std::string::npos) << r.out;
}

// The summary's two durations are texts in both log forms.
TEST(CaptureTest, SummaryDurationsAreTextsInTheJsonLog) {
  TempDir dir;
  dir.Write("mixed.json", readFixture("captures/mixed.json"));
  RunOptions opts;
  opts.cwd = dir.path();
  // The capture is named relative to `opts.cwd`, so the working directory must be set for it to be
  // found.
  RunResult r = RunPlumet({"-plumet-jsonlog", "-i", "mixed.json"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Counts stand bare and durations stand in quotes. The closing brace and newline require
  // totalTestTime to be the last field of the record.
  EXPECT_NE(r.out.find(R"("msg":"summary","skipped":1,"passed":3,"failed":1,"goodJSONLines":17,)"
                       R"("nonJSONLines":1,"inTestTime":"3.25s","totalTestTime":"3.5s"})"
                       "\n"),
            std::string::npos)
      << r.out;
}

// Writes a gzip copy of the mixed capture with one byte changed at `offset`
// from the end (the trailer holds the CRC and the length).
std::string damagedGzip(const TempDir& dir, const std::string& name, size_t fromEnd) {
  // `fromEnd` counts from 1 for the last byte and must not exceed the file's size. XOR with a
  // non-zero value changes the byte whatever it held.
  std::string gz = readFixture("captures/mixed.json.gz");
  gz[gz.size() - fromEnd] = static_cast<char>(gz[gz.size() - fromEnd] ^ 0x5a);
  return dir.Write(name, gz);
}

TEST(CaptureTest, FaultsEndTheRunWithStatusOne) {
  TempDir dir;
  const std::string gz = readFixture("captures/mixed.json.gz");
  dir.Write("empty.json.gz", "");
  dir.Write("plain.bin", readFixture("captures/mixed.json"));
  // A gzip trailer is 8 bytes, so cutting 12 removes it and the last 4 bytes of compressed data
  // too.
  dir.Write("truncated.json.gz", gz.substr(0, gz.size() - 12));
  // The eighth byte from the end is the first of the CRC; the compressed data and the stored
  // length stay intact.
  damagedGzip(dir, "badcrc.json.gz", 8);
  // Since members may be concatenated, bytes after one are read as the header of another, hence
  // the "invalid header" expected below.
  dir.Write("garbage.json.gz", gz + "trailing junk after the member\n");
  // The line is well-formed JSON, and its 70,000 x's alone pass the limit of 65,535 bytes, so its
  // length is what stops the run.
  std::string longLine = "{\"Action\":\"output\",\"Output\":\"" + std::string(70000, 'x') + "\"}\n";
  dir.Write("long.json", readFixture("captures/mixed.json") + longLine);
  std::string noisy;
  // One line more than the 100 that EmptyAndQuietStreamsSucceed tolerates. The good event added
  // after them does not save the run.
  for (int i = 0; i < 101; ++i) noisy += "noise " + std::to_string(i) + "\n";
  noisy += "{\"Action\":\"pass\",\"Package\":\"p\",\"Test\":\"TestNeverSeen\"}\n";
  dir.Write("noisy.json", noisy);
  // A NUL byte (possible in a configuration-file value) would cut the name
  // short to mixed.json, an existing capture.
  dir.Write("mixed.json", readFixture("captures/mixed.json"));
  // The NUL is added as a string of length 1, because a literal converted to std::string would end
  // at it. The expected log shows it as `\x00`.
  dir.Write("nul.conf", "i=mixed.json" + std::string(1, '\0') + ".txt\n");

  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string stdinData;
    std::string message;  // the source's own error record, up to its "err"
    std::string errText;  // a part of the "err" value
  };
  const std::string missing = dir.Path("no-such-file.json");
  // Three messages tell the stages apart: "could not open" when the path cannot be opened, "error
  // opening" when no gzip header can be read, and "error processing" when the fault comes up while
  // reading. Some error texts lack their first letter, so either case of it matches.
  const std::vector<Case> cases = {
      {"empty gzip file",
       {"-i", dir.Path("empty.json.gz")},
       "",
       "msg=\"error opening source file\" path=" + dir.Path("empty.json.gz") + " err=",
       "EOF"},
      {"plain file with the flag",
       {"-igz", "-i", dir.Path("plain.bin")},
       "",
       "msg=\"error opening source file\" path=" + dir.Path("plain.bin") + " err=",
       "gzip"},
      {"plain standard input with the flag",
       {"-igz", "-i", "-"},
       "not gzip\n",
       "msg=\"error opening source file\" path=- err=",
       "gzip"},
      {"missing file",
       {"-i", missing},
       "",
       "msg=\"could not open source file\" path=" + missing + " err=",
       "o such file or directory"},
      {"truncated gzip",
       {"-i", dir.Path("truncated.json.gz")},
       "",
       "msg=\"error processing source file\" path=" + dir.Path("truncated.json.gz") + " err=",
       ""},
      {"gzip checksum mismatch",
       {"-i", dir.Path("badcrc.json.gz")},
       "",
       "msg=\"error processing source file\" path=" + dir.Path("badcrc.json.gz") + " err=",
       ""},
      {"garbage after the last member",
       {"-i", dir.Path("garbage.json.gz")},
       "",
       "msg=\"error processing source file\" path=" + dir.Path("garbage.json.gz") + " err=",
       "gzip: invalid header"},
      {"line over 65,535 bytes",
       {"-i", dir.Path("long.json")},
       "",
       "msg=\"error processing source file\" path=" + dir.Path("long.json") + " err=",
       ""},
      {"101 lines that are not events",
       {"-i", dir.Path("noisy.json")},
       "",
       "msg=\"error processing source file\" path=" + dir.Path("noisy.json") + " err=",
       "too many non JSON lines"},
      {"capture path holding a NUL byte",
       {"-plumet-conf", "nul.conf"},
       "",
       "msg=\"could not open source file\" path=\"mixed.json\\x00.txt\" err=",
       "nvalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunOptions opts;
    opts.cwd = dir.path();
    opts.stdinData = c.stdinData;
    RunResult r = RunPlumet(c.args, opts);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    size_t pos = r.out.find(c.message);
    ASSERT_NE(pos, std::string::npos) << r.out;
    // Cuts from the message to the end of its line, so the error text has to stand in the same
    // record and not elsewhere in the output.
    std::string line = r.out.substr(pos, r.out.find('\n', pos) - pos);
    EXPECT_NE(line.find(c.errText), std::string::npos) << line;
    size_t fatal = r.out.find("msg=\"subprocess error\" err=");
    EXPECT_NE(fatal, std::string::npos) << r.out;
    // The source's own record comes first and the general error that ends the run after it, so the
    // cause is read before the consequence.
    EXPECT_LT(pos, fatal);
    EXPECT_NE(r.out.find("errT="), std::string::npos) << r.out;
    // A run that ends on a fault prints no summary and no slow report, which could pass for the
    // results of a whole stream.
    EXPECT_EQ(r.out.find("msg=summary"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("# slow"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace plumet
