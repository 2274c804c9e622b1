// SPDX-License-Identifier: MIT
// The live terminal view end to end: plumet runs under a pseudo-terminal and
// its screen is read by a real terminal emulator (Debian's python3-pyte,
// driven by term_screen.py): the status area mid-run and at the end, a
// failure printed above it, a resize, the colour and status policy, the
// heartbeat of a real go test; and nothing of it in piped output.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

struct Screen {
  std::vector<std::pair<std::string, std::vector<std::string>>> snaps;  // (on, lines)
  std::vector<std::string> final;
  int status = -1;
  std::string raw;  // every byte written to the terminal
  std::string driverOut;

  const std::vector<std::string>* Snap(const std::string& on) const {
    for (const auto& [k, lines] : snaps) {
      if (k == on) return &lines;
    }
    return nullptr;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The screen's lines without the empty ones at the bottom.
std::vector<std::string> used(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Runs plumet with `args` under a terminal of `cols` columns; `driverArgs`
// go to term_screen.py before the command.
Screen onTerminal(const std::vector<std::string>& args, RunOptions opts,
                  const std::vector<std::string>& driverArgs = {}, int cols = 100) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   testing::SourceDir() + "/tests/e2e/term_screen.py", "--cols",
                                   std::to_string(cols)};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--");
  argv.push_back(testing::PlumetBinary());
  argv.insert(argv.end(), args.begin(), args.end());
  bool hasTerm = false;
  for (const auto& [k, v] : opts.env) hasTerm = hasTerm || k == "TERM";
  if (!hasTerm) opts.env.emplace_back("TERM", "xterm");
  RunResult r = testing::RunCommand(argv, opts);
  Screen s;
  s.driverOut = r.out + r.err;
  EXPECT_EQ(r.status, 0) << "term_screen.py (python3-pyte, scripts/install-deps) failed:\n"
                         << r.out << r.err;
  if (r.status != 0) return s;
  simdjson::dom::parser parser;
  simdjson::padded_string json(r.out);
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) {
    ADD_FAILURE() << "unreadable driver output: " << r.out;
    return s;
  }
  for (simdjson::dom::element snap : doc["snaps"].get_array()) {
    std::vector<std::string> lines;
    for (simdjson::dom::element l : snap["lines"].get_array()) {
      lines.emplace_back(std::string_view(l.get_string()));
    }
    s.snaps.emplace_back(std::string(std::string_view(snap["on"].get_string())), lines);
  }
  for (simdjson::dom::element l : doc["final"].get_array()) {
    s.final.emplace_back(std::string_view(l.get_string()));
  }
  s.status = static_cast<int>(int64_t(doc["status"].get_int64()));
  s.raw = std::string(std::string_view(doc["raw"].get_string()));
  return s;
}

// Runs in `dir` with fixtures/fakego/<script> as `go`.
RunOptions fakeGo(const TempDir& dir, const std::string& script) {
  std::string path = dir.Write("bin/go", testing::ReadFile(fixture("fakego/" + script)));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  RunOptions opts;
  opts.cwd = dir.path();
  const char* p = std::getenv("PATH");
  opts.env.emplace_back("PATH", dir.Path("bin") + ":" + (p ? p : ""));
  return opts;
}

RunOptions goModule(const TempDir& dir, const std::string& module) {
  testing::CopyTree(fixture("gomod/" + module), dir.Path("mod"));
  RunOptions opts;
  opts.cwd = dir.Path("mod");
  opts.env = testing::GoEnv();
  return opts;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(TerminalViewTest, StatusAreaWhileRunningFailureAboveItAndGoneAtTheEnd) {
  TempDir dir;
  Screen s =
      onTerminal({"-count=1", "./..."}, goModule(dir, "live"),
                 {"--snap-on", "running: live.TestSleepy", "--snap-on", "--- FAIL: TestBroken ("});
  EXPECT_EQ(s.status, 1) << s.driverOut;

  // Mid-run: the counts and the test that runs, with its time, at the bottom.
  const auto* mid = s.Snap("running: live.TestSleepy");
  ASSERT_NE(mid, nullptr) << joined(s.final);
  std::vector<std::string> m = used(*mid);
  ASSERT_GE(m.size(), 1u);
  EXPECT_NE(joined(m).find("packages"), std::string::npos) << joined(m);
  EXPECT_NE(joined(m).find(" passed "), std::string::npos) << joined(m);
  EXPECT_TRUE(m.back().find("live.TestSleepy ") != std::string::npos) << joined(m);

  // The failure block came out whole, above the status area. The screen is
  // read once the block's last line is on it: the block's lines are written
  // one by one.
  const auto* fail = s.Snap("--- FAIL: TestBroken (");
  ASSERT_NE(fail, nullptr) << joined(s.final);
  std::vector<std::string> f = used(*fail);
  auto header = std::find(f.begin(), f.end(), "--- FAIL: example.com/live TestBroken");
  ASSERT_NE(header, f.end()) << joined(f);
  EXPECT_EQ(*(header + 1), "=== RUN   TestBroken") << joined(f);
  EXPECT_EQ(*(header + 2), "    live_test.go:15: boom went the test") << joined(f);
  auto blockEnd = std::find_if(header, f.end(), [](const std::string& l) {
    return l.starts_with("--- FAIL: TestBroken (");
  });
  ASSERT_NE(blockEnd, f.end()) << joined(f);
  // The status area stays below the block (what it lists as running by then
  // depends on how far go test has got).
  EXPECT_TRUE(std::any_of(blockEnd + 1, f.end(), [](const std::string& l) {
    return l.find(" packages ") != std::string::npos;
  })) << joined(f);

  // At the end the status area is gone and the verdict is the last line.
  std::vector<std::string> end = used(s.final);
  ASSERT_FALSE(end.empty());
  EXPECT_FALSE(hasLine(end, "running:")) << joined(end);
  for (const std::string& l : end) EXPECT_EQ(l.find(" packages  "), std::string::npos) << l;
  EXPECT_TRUE(end.back().starts_with("FAIL  1 failed · 4 tests in 1 package · ")) << joined(end);
  EXPECT_TRUE(hasLine(end, "--- FAIL example.com/live TestBroken")) << joined(end);
  // Colour on a terminal: the failure lines are red.
  EXPECT_NE(s.raw.find("\x1b[31m--- FAIL: example.com/live TestBroken\x1b[0m"), std::string::npos);
}

TEST(TerminalViewTest, FollowsAResize) {
  TempDir dir;
  Screen s = onTerminal({"-count=1", "-run", "TestSleepy", "./..."}, goModule(dir, "live"),
                        {"--resize-on", "running: live.TestSleepy:40"}, 100);
  const auto* after = s.Snap("resized");
  ASSERT_NE(after, nullptr) << s.driverOut << joined(s.final);
  std::vector<std::string> lines = used(*after);
  ASSERT_FALSE(lines.empty());
  // Redrawn for 40 columns, in two lines, and drawn once.
  EXPECT_NE(lines.back().find("running: live.TestSleepy"), std::string::npos) << joined(lines);
  int counts = 0;
  for (const std::string& l : lines) {
    EXPECT_LT(l.size(), 40u) << l;
    if (l.find("packages") != std::string::npos) counts++;
  }
  EXPECT_EQ(counts, 1) << joined(lines);
  EXPECT_TRUE(used(s.final).back().starts_with("ok  1 test in 1 package · ")) << joined(s.final);
}

struct PolicyCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::vector<std::string> flags;
  bool color;
  bool status;
};

TEST(TerminalViewTest, ColourAndStatusPolicy) {
  const PolicyCase cases[] = {
      {"terminal", {}, {}, true, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, {}, false, true},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, {}, true, true},
      {"option beats NO_COLOR", {{"NO_COLOR", "1"}}, {"-color", "always"}, true, true},
      {"TERM=dumb", {{"TERM", "dumb"}}, {}, false, false},
      {"CI", {{"CI", "true"}}, {}, false, false},
      {"CLICOLOR_FORCE in CI", {{"CI", "true"}, {"CLICOLOR_FORCE", "1"}}, {}, true, false},
      {"option beats CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, {"-color=never"}, false, true},
      {"status asked for in CI", {{"CI", "true"}}, {"-status", "on"}, false, true},
      {"both off", {}, {"-color", "never", "-status", "off"}, false, false},
      {"from the environment",
       {{"PLUMET_COLOR", "never"}, {"PLUMET_STATUS", "off"}},
       {},
       false,
       false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions opts = fakeGo(dir, "paced.sh");
    for (const auto& kv : c.env) opts.env.push_back(kv);
    Screen s = onTerminal(c.flags, opts);
    EXPECT_EQ(s.status, 1) << s.driverOut;
    EXPECT_EQ(s.raw.find("\x1b[31m") != std::string::npos, c.color) << s.raw;
    EXPECT_EQ(s.raw.find("\x1b[J") != std::string::npos, c.status) << s.raw;
    // Whatever the looks, the failure is on the screen.
    EXPECT_TRUE(hasLine(s.final, "--- FAIL: example.com/paced TestSlow")) << joined(s.final);
  }
}

TEST(TerminalViewTest, PipedOutputHoldsNoEscapesUnlessAskedFor) {
  TempDir dir;
  for (const char* ci : {"", "true"}) {
    RunOptions opts = fakeGo(dir, "paced.sh");
    opts.env.emplace_back("TERM", "xterm");
    if (*ci != 0) opts.env.emplace_back("CI", ci);
    RunResult r = RunPlumet({"-pkg-lines", "-slow", "100ms", "-heartbeat", "200ms"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find_first_of("\x1b\r"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("--- FAIL: example.com/paced TestSlow\n"), std::string::npos) << r.out;
    // The slow test is named once, as it crosses the line.
    EXPECT_NE(r.err.find("plumet: slow test: example.com/paced TestSlow running for "),
              std::string::npos)
        << r.err;
    // The verdict goes to a CI log, not to any other pipe.
    EXPECT_EQ(r.err.find("FAIL  1 failed · 1 test in 1 package · ") != std::string::npos, *ci != 0)
        << r.err;
  }
  RunOptions opts = fakeGo(dir, "paced.sh");
  RunResult r = RunPlumet({"-color", "always", "-status", "on"}, opts);
  EXPECT_NE(r.out.find("\x1b[31m--- FAIL: example.com/paced TestSlow\x1b[0m\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("\x1b[J"), std::string::npos) << r.err;
}

TEST(TerminalViewTest, HeartbeatNamesTheSilentTest) {
  TempDir dir;
  RunResult r = RunPlumet({"-heartbeat", "1s", "-count=1", "-run", "TestSleepy", "./..."},
                          goModule(dir, "live"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("plumet: no output from go test for 1."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; running: example.com/live TestSleepy "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\r"), std::string::npos) << r.err;
  // Off with 0.
  TempDir dir2;
  RunResult off = RunPlumet({"-heartbeat", "0", "-count=1", "-run", "TestSleepy", "./..."},
                            goModule(dir2, "live"));
  EXPECT_EQ(off.err.find("plumet: no output"), std::string::npos) << off.err;
}

// The running tests the heartbeat lines of `err` name: (test, seconds shown,
// marked SLOW), in order.
struct HeartbeatItem {
  std::string test;
  double seconds = 0;
  bool slow = false;
};
std::vector<HeartbeatItem> heartbeatItems(const std::string& err, const std::string& pkg) {
  std::vector<HeartbeatItem> out;
  size_t at = 0;
  while ((at = err.find("plumet: no output from go test for ", at)) != std::string::npos) {
    const size_t end = err.find('\n', at);
    std::string line = err.substr(at, end - at);
    at = end;
    size_t p = line.find("; running: ");
    if (p == std::string::npos) continue;
    std::string rest = line.substr(p + 11) + ", ";
    for (size_t comma; (comma = rest.find(", ")) != std::string::npos; rest.erase(0, comma + 2)) {
      std::string item = rest.substr(0, comma);  // "pkg TestX 1.2s" or "... 1.2s SLOW"
      if (!item.starts_with(pkg + " ")) continue;
      HeartbeatItem h;
      h.slow = item.ends_with(" SLOW");
      if (h.slow) item.resize(item.size() - 5);
      const size_t blank = item.rfind(' ');
      h.test = item.substr(pkg.size() + 1, blank - pkg.size() - 1);
      h.seconds = std::atof(item.c_str() + blank + 1);
      out.push_back(h);
    }
  }
  return out;
}

// With -shard-times, a test running over three times its recorded median is
// marked in the heartbeat and, with -slow, named once; a test within its
// median is not. The same in a shard, which reads the files for its plan.
TEST(TerminalViewTest, HeartbeatMarksATestFarOverItsRecordedMedian) {
  const std::vector<std::vector<std::string>> runs = {
      {"-heartbeat", "1s", "-slow", "1h", "-shard-times", "times/*.csv", "-count=1", "./..."},
      {"-heartbeat", "1s", "-shard", "1/1", "-shard-times", "times/*.csv", "-count=1", "./..."},
  };
  for (const std::vector<std::string>& args : runs) {
    const bool notices = args[2] == "-slow";
    SCOPED_TRACE(args[2]);
    TempDir dir;
    RunOptions opts = goModule(dir, "marks");
    // Medians: TestSlower 0.5s (slow after 1.5s), TestSteady 4.2s.
    const std::string h = "TestPackage,TestName,Result,Seconds\n";
    dir.Write("mod/times/1.csv",
              h + "example.com/marks,TestSlower,pass,0.400\nexample.com/marks,TestSteady,pass,"
                  "4.000\n");
    dir.Write("mod/times/2.csv",
              h + "example.com/marks,TestSlower,pass,0.600\nexample.com/marks,TestSteady,pass,"
                  "4.400\n");
    RunResult r = RunPlumet(args, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Marked once it has run 1.5s (the heartbeat shows the time since its
    // first event, which is a little more); the other never.
    size_t marked = 0;
    for (const HeartbeatItem& item : heartbeatItems(r.err, "example.com/marks")) {
      SCOPED_TRACE(item.test + " " + std::to_string(item.seconds));
      if (item.test == "TestSlower" && item.slow) marked++;
      EXPECT_TRUE(!item.slow || item.seconds >= 1.5) << r.err;
      EXPECT_TRUE(item.test != "TestSlower" || item.seconds < 1.8 || item.slow) << r.err;
      EXPECT_TRUE(item.test != "TestSteady" || !item.slow) << r.err;
    }
    EXPECT_GE(marked, 1u) << r.err;

    // Without a status area, -slow names it once, with its median.
    const std::string notice = "plumet: slow test: example.com/marks TestSlower running for ";
    const size_t named = r.err.find(notice);
    EXPECT_EQ(named != std::string::npos, notices) << r.err;
    if (named != std::string::npos) {
      const std::string line = r.err.substr(named, r.err.find('\n', named) - named);
      EXPECT_TRUE(line.ends_with("s (recorded median 500ms)")) << line;
      EXPECT_EQ(r.err.find(notice, named + 1), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("slow test: example.com/marks TestSteady"), std::string::npos) << r.err;
    // Standard output holds none of it.
    EXPECT_EQ(r.out.find("SLOW"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("slow test:"), std::string::npos) << r.out;
  }
}

TEST(TerminalViewTest, QuietKeepsFailuresReportsAndTheVerdict) {
  RunResult r = RunPlumet({"-quiet", "-i", fixture("captures/mixed.json")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("level=INFO"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- FAIL: example.com/a TestFail\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# slow tests\n"), std::string::npos) << r.out;
  // Standard error holds the compiler's output the stream carries, then the
  // verdict as its last line.
  const std::string verdict = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(verdict, "FAIL  1 failed, 1 package did not build · 5 tests in 2 packages · " +
                         r.err.substr(r.err.rfind(' ') + 1));
  EXPECT_TRUE(r.err.starts_with("# example.com/b\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("s\n")) << r.err;
}

TEST(TerminalViewTest, VerboseOutputPrintsEveryTestsOutputLive) {
  RunResult r = RunPlumet({"-verbose-output", "-i", fixture("captures/mixed.json")});
  EXPECT_EQ(r.status, 0);
  // As go test -v shows it, in stream order, with the package's own lines.
  EXPECT_NE(r.out.find("=== RUN   TestFail\n    a_test.go:9: it broke\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAIL\n"), std::string::npos) << r.out;
  // The output is not printed a second time in a failure block.
  EXPECT_EQ(r.out.find("--- FAIL: example.com/a TestFail\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- FAIL example.com/a TestFail\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plumet
