// SPDX-License-Identifier: MIT
// The console's looks as pure logic: the colour and status policies, the
// span option's reader, the status area's and heartbeat's texts, the verdict
// line and the colouring of go test's lines.
#include <gtest/gtest.h>

#include <string>

#include "app/status_line.h"
#include "app/verdict.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/log.h"
#include "base/terminal.h"
#include "run/analysis.h"
#include "run/palette.h"
#include "summary/package_times.h"
#include "support/testutil.h"

namespace plumet {
namespace {

// Checks the text and decisions behind the console display by comparing exact strings and flags.
// Times are mostly handed in as fixed nanosecond values, so durations such as 1m05s come out the
// same on each run; the test that feeds events to TestAnalysis reads the real clock and checks
// relations instead. A LiveProgress::Snapshot plus a StatusInput pointing at it feed RenderStatus,
// HeartbeatLine and SlowOf, and SlowOf's answer is passed on to SlowNotice. StatusInput holds
// pointers, so the snapshot and medians must outlive it, and later changes to the snapshot show
// through.
TEST(TerminalPolicyTest, ColourAndStatus) {
  struct Case {
    AutoSwitch setting;
    TerminalEnv env;
    bool terminal;
    bool color;
    bool status;
  };
  // The env fields are noColor, cliColorForce, term and ci. Under Auto, noColor beats
  // cliColorForce, and cliColorForce beats a missing terminal, a dumb one and CI, but only for
  // colour: status still needs a real terminal outside CI. A cliColorForce of "0" does not force.
  // On and Off override the environment altogether.
  const Case cases[] = {
      {AutoSwitch::Auto, {"", "", "xterm", false}, true, true, true},
      {AutoSwitch::Auto, {"", "", "xterm", false}, false, false, false},
      {AutoSwitch::Auto, {"1", "", "xterm", false}, true, false, true},
      {AutoSwitch::Auto, {"", "1", "xterm", false}, false, true, false},
      {AutoSwitch::Auto, {"", "0", "xterm", false}, false, false, false},
      {AutoSwitch::Auto, {"1", "1", "xterm", false}, true, false, true},
      {AutoSwitch::Auto, {"", "", "dumb", false}, true, false, false},
      {AutoSwitch::Auto, {"", "", "xterm", true}, true, false, false},
      {AutoSwitch::Auto, {"", "1", "dumb", true}, true, true, false},
      {AutoSwitch::On, {"1", "", "dumb", true}, false, true, true},
      {AutoSwitch::Off, {"", "1", "xterm", false}, true, false, false},
  };
  for (const Case& c : cases) {
    // The trace names the environment because a failed row would otherwise show only two differing
    // booleans.
    SCOPED_TRACE(c.env.noColor + "|" + c.env.cliColorForce + "|" + c.env.term + "|" +
                 (c.env.ci ? "ci" : "") + (c.terminal ? "|tty" : ""));
    EXPECT_EQ(ColorWanted(c.setting, c.env, c.terminal), c.color);
    EXPECT_EQ(StatusWanted(c.setting, c.env, c.terminal), c.status);
  }
}

TEST(TerminalPolicyTest, SwitchWords) {
  EXPECT_EQ(*ParseAutoSwitch("auto", "color"), AutoSwitch::Auto);
  EXPECT_EQ(*ParseAutoSwitch("always", "color"), AutoSwitch::On);
  EXPECT_EQ(*ParseAutoSwitch("on", "status"), AutoSwitch::On);
  EXPECT_EQ(*ParseAutoSwitch("never", "color"), AutoSwitch::Off);
  EXPECT_EQ(*ParseAutoSwitch("off", "status"), AutoSwitch::Off);
  // The second argument is used for the wording of the error, so the message names the option the
  // user typed.
  auto bad = ParseAutoSwitch("yes", "color");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "color must be auto, always (on) or never (off), got \"yes\"");
}

TEST(DurationTest, ParsesGoSpans) {
  // Results are whole nanoseconds: 1h2m3s is 3600 + 120 + 3 = 3723 s. A bare "0" needs no unit, a
  // fraction may lack its leading digit (.5m is 30 s), and the micro sign's two UTF-8 bytes read
  // the same as "us".
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"1s", 1000000000},
      {"60s", 60000000000},
      {"1.5s", 1500000000},
      {"250ms", 250000000},
      {"1h2m3s", 3723000000000},
      {"10us", 10000},
      {"10\xc2\xb5s", 10000},
      {"7ns", 7},
      {".5m", 30000000000},
  };
  for (const auto& [text, ns] : good) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, ns) << text;
  }
  // A number other than 0 needs a unit, also at the end of a longer span ("1s2"). Signs and
  // exponents are refused. 3000000h is well formed but comes to 1.08e19 ns, past the int64_t
  // maximum of about 9.22e18, so it must fail rather than wrap.
  for (const char* text : {"", "5", "s", "-1s", "1x", "1s2", "1e3s", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
}

// Shared input for the status and heartbeat tests. Failed and unfinished are separate here but
// shown as one sum, 2 + 1 = "3 failed". The running tests start at 0 s and 1 s, so a view at 65 s
// gives 1m05s and 1m04s.
LiveProgress::Snapshot snapshot() {
  LiveProgress::Snapshot s;
  s.passed = 1200;
  s.failed = 2;
  s.unfinished = 1;
  s.skipped = 5;
  s.packagesDone = 3;
  s.packagesKnown = 29;
  s.running = {{"example.com/store TestPut", 0}, {"example.com/api/v2 TestGet", 1000000000}};
  return s;
}

TEST(StatusLineTest, OneLineWhenItFitsElseTwo) {
  const LiveProgress::Snapshot s = snapshot();
  // In order: the snapshot, the present time, the elapsed time, the slow limit and the label.
  // Running times are the present time less each start, while the leading 12.3s comes from the
  // elapsed time alone. A slow limit of 0 marks nothing.
  StatusInput in{&s, 65'000'000'000, 12'340'000'000, 0, ""};
  EXPECT_EQ(RenderStatus(in, 200),
            "12.3s  3/29 packages  1200 passed  3 failed  5 skipped  running: store.TestPut "
            "1m05s, v2.TestGet 1m04s");
  // The counts take 54 columns and the running part 46; with the two spaces between them that is
  // 102, too wide for 80, so the running part moves to its own line.
  EXPECT_EQ(RenderStatus(in, 80),
            "12.3s  3/29 packages  1200 passed  3 failed  5 skipped\n"
            "running: store.TestPut 1m05s, v2.TestGet 1m04s");
  // Narrow: each line cut below the width; the rest counted.
  const std::string narrow = RenderStatus(in, 40);
  // The counts are cut at 39 characters, even inside a word. The running list drops whole tests
  // instead: both would need 46 columns, so one stays and "+1" stands for the other.
  EXPECT_EQ(narrow,
            "12.3s  3/29 packages  1200 passed  3 fa\n"
            "running: store.TestPut 1m05s +1");
  // Slow tests are marked; the label leads.
  in.slowNs = 64'500'000'000;
  in.label = "shard 2/4";
  // The limit of 64.5 s lies between the two running times, so only the test at 65 s is marked.
  EXPECT_EQ(RenderStatus(in, 200),
            "[shard 2/4] 12.3s  3/29 packages  1200 passed  3 failed  5 skipped  running: "
            "store.TestPut 1m05s SLOW, v2.TestGet 1m04s");
  LiveProgress::Snapshot idle;
  StatusInput none{&idle, 0, 500'000'000, 0, ""};
  // With no test running the "running:" part is left out, so nothing trails the counts.
  EXPECT_EQ(RenderStatus(none, 80), "0.5s  0/0 packages  0 passed  0 failed  0 skipped");
}

TEST(StatusLineTest, HeartbeatNamesEveryRunningTest) {
  const LiveProgress::Snapshot s = snapshot();
  StatusInput in{&s, 65'000'000'000, 0, 60'000'000'000, ""};
  // Unlike the status line, the heartbeat spells out the full package path and ends with a
  // newline. The second argument is the length of the silence; the limit in the input is what
  // marks both tests, at 65 s and 64 s against 60 s.
  EXPECT_EQ(HeartbeatLine(in, 60'000'000'000),
            "plumet: no output from go test for 1m00s; running: example.com/store TestPut "
            "1m05s SLOW, example.com/api/v2 TestGet 1m04s SLOW\n");
  LiveProgress::Snapshot idle;
  StatusInput none{&idle, 0, 0, 0, ""};
  EXPECT_EQ(HeartbeatLine(none, 1'000'000'000),
            "plumet: no output from go test for 1.0s; no test is running\n");
}

TEST(StatusLineTest, LiveProgressCountsAndRunningTests) {
  LiveProgress p;
  // Packages and tests are told apart by number. Package 4 is reported done twice below but must
  // count once, and 4 and 7 together make two known packages.
  p.PackageSeen(4);
  p.TestStarted(0, "p", "TestA");
  p.TestStarted(1, "p", "TestB");
  p.TestStarted(2, "p", "TestC");
  p.TestEnded(1, Outcome::Fail);
  p.TestEnded(2, Outcome::Unfinished);
  p.PackageDone(4);
  p.PackageDone(4);
  p.PackageSeen(7);
  p.Line();
  LiveProgress::Snapshot s = p.Take(5);
  EXPECT_EQ(s.lines, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.unfinished, 1u);
  EXPECT_EQ(s.packagesDone, 1u);
  EXPECT_EQ(s.packagesKnown, 2u);
  ASSERT_EQ(s.running.size(), 1u);
  // Ending a test removes it from the running list whatever its outcome, so of the three started
  // only number 0 is left.
  EXPECT_EQ(s.running[0].name, "p TestA");
}

// A running test that has run `ranNs` of the `sinceStartNs` since its first
// event (the rest it waited paused); the view looks at `kNow`.
constexpr int64_t kNow = 1'000'000'000'000;
LiveProgress::Running running(const std::string& pkg, const std::string& test, int64_t ranNs,
                              int64_t sinceStartNs) {
  LiveProgress::Running r;
  r.name = pkg + " " + test;
  // The name is one string, and this length marks where the package ends and the test begins; it
  // must match the prefix built on the line above.
  r.packageLen = static_cast<uint32_t>(pkg.size());
  r.startNs = kNow - sinceStartNs;
  // Places the whole run time in one last stretch up to kNow. For 1 s run within 30 s, kNow being
  // 1000 s, the start is 970 s and the resumption 999 s.
  r.resumedNs = kNow - ranNs;
  return r;
}

TEST(StatusLineTest, SlowOverThreeTimesTheRecordedMedianAndASecond) {
  TestTimeSamples samples;
  const std::string h = "TestPackage,TestName,Result,Seconds\n";
  ASSERT_TRUE(ParsePackageTimes(h + "m/a,TestTwo,pass,2.000\nm/a,TestMilli,pass,0.001\n" +
                                    "m/a,TestZero,pass,0.000\nm/a,TestLong,pass,90.000\n",
                                &samples)
                  .has_value());
  // Medians() is called on an rvalue, so samples is given up here and must not be read afterwards.
  // Each test has one sample, which makes its median the recorded time itself.
  const TestMedians medians = std::move(samples).Medians();
  LiveProgress::Snapshot snap;
  StatusInput in{&snap, kNow, 0, 0, "", &medians};
  struct Case {
    const char* test;
    int64_t ranNs;
    int64_t sinceStartNs;
    bool slow;
  };
  // The limit is three times the median, but at least one second: 6 s for TestTwo, 270 s for
  // TestLong and 1 s for both TestMilli and TestZero. The rows sit just either side of it.
  const Case cases[] = {
      {"TestTwo", 6'100'000'000, 6'100'000'000, true},
      {"TestTwo", 5'900'000'000, 5'900'000'000, false},
      // The wait while paused does not count.
      {"TestTwo", 1'000'000'000, 30'000'000'000, false},
      // Below a second nothing is slow: 1 ms is no hang at 3 ms, nor at
      // 0.9 s; a test that took no time is slow after a second.
      {"TestMilli", 3'500'000, 3'500'000, false},
      {"TestMilli", 900'000'000, 900'000'000, false},
      {"TestMilli", 1'100'000'000, 1'100'000'000, true},
      {"TestZero", 1'100'000'000, 1'100'000'000, true},
      {"TestLong", 269'000'000'000, 269'000'000'000, false},
      {"TestLong", 271'000'000'000, 271'000'000'000, true},
      // No median recorded: never slow by one.
      {"TestNew", 3'600'000'000'000, 3'600'000'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.test) + " " + std::to_string(c.ranNs));
    const Slowness s = SlowOf(in, running("m/a", c.test, c.ranNs, c.sinceStartNs));
    EXPECT_EQ(s.slow, c.slow);
    // The median is filled in only when it is the reason for the slowness, which lets SlowNotice
    // decide from its presence whether to quote one.
    EXPECT_EQ(s.median.has_value(), c.slow);
  }
  // Another package's test of that name has no record.
  EXPECT_FALSE(SlowOf(in, running("m/b", "TestTwo", 60'000'000'000, 60'000'000'000)).slow);

  // -slow counts from the first event, pauses included, and needs no record.
  in.slowNs = 10'000'000'000;
  // Only 1 s was run, but the first event was 11 s ago, over the 10 s limit. No median is reported
  // because none was involved.
  const Slowness span = SlowOf(in, running("m/b", "TestNew", 1'000'000'000, 11'000'000'000));
  EXPECT_TRUE(span.slow);
  EXPECT_FALSE(span.median.has_value());

  // Marked alike on the status line and in the heartbeat; the notice says
  // which median it ran over.
  snap.running = {running("m/a", "TestTwo", 7'000'000'000, 7'000'000'000),
                  running("m/a", "TestLong", 6'000'000'000, 6'000'000'000)};
  // Zero switches the fixed limit off, leaving the medians alone to decide: 7 s is over 6 s for
  // TestTwo, while 6 s is far below 270 s for TestLong.
  in.slowNs = 0;
  EXPECT_EQ(RenderStatus(in, 200),
            "0.0s  0/0 packages  0 passed  0 failed  0 skipped  running: a.TestTwo 7.0s SLOW, "
            "a.TestLong 6.0s");
  EXPECT_EQ(HeartbeatLine(in, 60'000'000'000),
            "plumet: no output from go test for 1m00s; running: m/a TestTwo 7.0s SLOW, m/a "
            "TestLong 6.0s\n");
  EXPECT_EQ(SlowNotice(snap.running[0], kNow, SlowOf(in, snap.running[0])),
            "plumet: slow test: m/a TestTwo running for 7.0s (recorded median 2.0s)\n");
  // The quoted median comes from the Slowness handed in, not from a fresh lookup. This one belongs
  // to a test that has run for 0 s, so it carries no median and the bracket is dropped.
  EXPECT_EQ(SlowNotice(snap.running[0], kNow, SlowOf(in, running("m/a", "TestMilli", 0, 0))),
            "plumet: slow test: m/a TestTwo running for 7.0s\n");
  const Slowness milli = SlowOf(in, running("m/a", "TestMilli", 2'000'000'000, 2'000'000'000));
  EXPECT_EQ(SlowNotice(running("m/a", "TestMilli", 2'000'000'000, 2'000'000'000), kNow, milli),
            "plumet: slow test: m/a TestMilli running for 2.0s (recorded median 1ms)\n");
}

// The analysis tells the live view when a parallel test pauses and goes on.
TEST(StatusLineTest, LiveProgressLeavesOutTheWaitWhilePaused) {
  LiveProgress p;
  StringWriter text, logOut;
  Logger logger{Logger::Options{}, logOut};
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  a.Live = &p;
  // The events leave one test in each state: TestP stays paused, while TestQ pauses and then
  // continues.
  const std::pair<const char*, const char*> events[] = {{"run", "TestP"},
                                                        {"pause", "TestP"},
                                                        {"run", "TestQ"},
                                                        {"pause", "TestQ"},
                                                        {"cont", "TestQ"}};
  for (const auto& [action, test] : events) {
    EventView ev;
    ev.Action = action;
    ev.Package = "m/a";
    ev.Test = test;
    ASSERT_TRUE(a.processEvent(ev).has_value());
  }
  // Read once, after the events, so it is not earlier than any start time. The checks below reuse
  // this value, so the real clock moving on cannot upset them.
  const int64_t now = LiveProgress::NowNs();
  LiveProgress::Snapshot s = p.Take(5);
  ASSERT_EQ(s.running.size(), 2u);
  for (const LiveProgress::Running& t : s.running) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.Package(), "m/a");
    EXPECT_LE(t.RanNs(now), now - t.startNs);
    if (t.Test() == "TestP") {
      // Paused: its time stands still.
      EXPECT_EQ(t.resumedNs, 0);
      EXPECT_EQ(t.RanNs(now + 5'000'000'000), t.RanNs(now));
    } else {
      EXPECT_EQ(t.Test(), "TestQ");
      EXPECT_GE(t.resumedNs, t.startNs);
      // A resumed test gains exactly the time that passes, here 5 s for a view 5 s later.
      EXPECT_EQ(t.RanNs(now + 5'000'000'000), t.RanNs(now) + 5'000'000'000);
    }
  }
}

TEST(VerdictTest, Lines) {
  VerdictCounts c;
  c.tests = 6000;
  c.packages = 29;
  c.elapsedNs = 10'040'000'000;
  // No failure count is set, so the verdict is ok. Later additions to the same counts turn it into
  // FAIL, with the reasons placed before the totals.
  EXPECT_EQ(VerdictLine(c, Palette{}), "ok  6,000 tests in 29 packages · 10.0s\n");
  c.failed = 24;
  c.unfinished = 2;
  c.notBuilt = 3;
  EXPECT_EQ(VerdictLine(c, Palette{}),
            "FAIL  24 failed, 2 unfinished, 3 packages did not build · 6,000 tests in 29 "
            "packages · 10.0s\n");
  VerdictCounts one;
  one.tests = 1;
  one.packages = 1;
  one.crashed = 1;
  EXPECT_EQ(VerdictLine(one, Palette{}), "FAIL  1 package crashed · 1 test in 1 package · 0.0s\n");
  VerdictCounts exited;
  // A failed go test gives FAIL even when nothing was counted, so a run that produced no tests
  // cannot pass for a good one.
  exited.goTestFailed = true;
  EXPECT_EQ(VerdictLine(exited, Palette::Colors()),
            "\x1b[31mFAIL\x1b[0m  go test failed · 0 tests in 0 packages · 0.0s\n");
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1234567), "1,234,567");
}

TEST(PaletteTest, PaintsGoTestLinesAndNothingWhenOff) {
  const Palette on = Palette::Colors();
  // The reset code goes before the line ending, whether \n or \r\n, so colour does not run over
  // into the next line.
  EXPECT_EQ(on.Paint(on.ColorOfLine("--- FAIL: TestX (0.00s)\n"), "--- FAIL: TestX (0.00s)\n"),
            "\x1b[31m--- FAIL: TestX (0.00s)\x1b[0m\n");
  EXPECT_EQ(on.Paint(on.ColorOfLine("    --- PASS: T/a\r\n"), "    --- PASS: T/a\r\n"),
            "\x1b[32m    --- PASS: T/a\x1b[0m\r\n");
  EXPECT_EQ(on.ColorOfLine("ok  \texample.com/a\t0.1s\n"), on.pass);
  EXPECT_EQ(on.ColorOfLine("?   \texample.com/a\t[no test files]\n"), on.skip);
  // A line's colour depends on how it begins, after any indent; FAIL further along in a test's own
  // message leaves it plain.
  EXPECT_EQ(on.ColorOfLine("    a_test.go:9: FAIL here\n"), "");
  const Palette off;
  // A default palette has empty colours, and Paint then returns the text without any escape codes.
  EXPECT_EQ(off.Paint(off.ColorOfLine("--- FAIL: T\n"), "--- FAIL: T\n"), "--- FAIL: T\n");
}

}  // namespace
}  // namespace plumet
