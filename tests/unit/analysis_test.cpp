// SPDX-License-Identifier: MIT
#include "run/analysis.h"
#include "support/analysed.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plumet {
namespace {

// Event streams held in memory are fed to a TestAnalysis, and its counters, stored events, times,
// echoed text and log records are compared with expected values. Run wraps the data in a reader
// that hands it out in pieces of at most the given size, optionally ending in a read error, and
// returns the status of Analyze. Results add up in the analysis, so each scenario takes a fresh
// Fixture. The logger is built on logText, which must be declared before it, and the analysis
// holds pointers to text and logger, so a Fixture must stay where it was built. A few tests skip
// the line decoder and call processEvent or getElapsedFromEvents directly.
struct Fixture {
  testing::FakeWriter text;
  StringWriter logText;
  Logger logger{Logger::Options{Level::Debug, false, Logger::Format::Text}, logText};
  TestAnalysis a;
  Fixture() {
    a.TextOut = &text;
    a.Logger = &logger;
  }
  Status Run(std::string data, size_t chunk = 1 << 20, bool failAtEnd = false) {
    testing::StringReader r(std::move(data), chunk, failAtEnd ? "read failed" : "");
    return a.Analyze(r);
  }
};

using testing::EventLine;

// Gives -1 both for an unknown test, which also records a failure, and for a test without a time.
// Zero can't serve for this, because it is a real result, for example for a test with a single
// timestamped event.
double timeOf(const TestAnalysis& a, std::string_view pkg, std::string_view test) {
  auto id = a.FindTest(pkg, test);
  EXPECT_TRUE(id.has_value()) << test;
  return id ? a.TestTime(*id).value_or(-1) : -1;
}

// Even without any input the closing steps run: HasTestTimes is true while the time map is empty,
// and the final log record is written. The flag therefore tells that times were computed, not that
// there are tests.
TEST(AnalysisStream, EmptyStream) {
  Fixture f;
  ASSERT_TRUE(f.Run(""));
  EXPECT_EQ(f.a.GoodJSONLines, 0);
  EXPECT_EQ(f.a.NonJSONLines, 0);
  EXPECT_EQ(f.a.NumTests(), 0u);
  EXPECT_EQ(f.a.NumOtherEvents(), 0u);
  EXPECT_TRUE(f.a.UnhandledActionCount.empty());
  EXPECT_TRUE(f.a.HasTestTimes());
  EXPECT_TRUE(f.a.PackageTestTimes().empty());
  EXPECT_TRUE(f.a.FirstTime.IsZero());
  EXPECT_TRUE(f.a.LastTime.IsZero());
  EXPECT_EQ(f.text.got, "");
  EXPECT_NE(f.logText.str().find("stdout scan done"), std::string::npos);
  EXPECT_NE(f.logText.str().find("goodJSONLines=0 badLines=0 unhandled=map[]"), std::string::npos)
      << f.logText.str();
}

// Line splitting, trimming and echoing, read whole and byte by byte.
TEST(AnalysisStream, LinesAndEcho) {
  // EventLine ends in LF, so substr cuts that byte off to let a blank and a CR follow the object
  // on the same line. Of the ten lines, three decode: the run event, null and the one between
  // Unicode spaces. The other seven are echoed as they came, less one CR and with an LF added.
  const std::string input =
      "  " + EventLine("", "run", "p", "T1").substr(0, EventLine("", "run", "p", "T1").size() - 1) +
      " \r\n"                      // leading and trailing blanks decode
      "\n"                         // blank line: echoed empty
      " \t \r\n"                   // white space only
      "plain text\r\n"             // CR removed before echo
      "x\r\r\n"                    // only one CR removed
      "{\"Action\":\"a\"} tail\n"  // value followed by text
      "null\n"                     // empty event
      "[1]\n"
      "\xC2\xA0{\"Action\":\"nbsp\"}\xE3\x80\x80\n"  // Unicode spaces trimmed
      "last";                                        // last line without LF
  // With one-byte pieces, CR and LF arrive in different reads and so do the bytes of the Unicode
  // spaces. The result must not depend on where a read ends.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Fixture f;
    ASSERT_TRUE(f.Run(input, chunk));
    EXPECT_EQ(f.text.got, "\n \t \nplain text\nx\r\n{\"Action\":\"a\"} tail\n[1]\nlast\n") << chunk;
    EXPECT_EQ(f.a.GoodJSONLines, 3);
    EXPECT_EQ(f.a.NonJSONLines, 7);
    EXPECT_EQ(f.a.NumTests(), 1u);
    // An event without a test name goes to the other events, in input order: first the empty event
    // from null, then the one with the action nbsp.
    ASSERT_EQ(f.a.NumOtherEvents(), 2u);
    EXPECT_EQ(f.a.OtherEvent(0).Action, "");
    EXPECT_EQ(f.a.OtherEvent(1).Action, "nbsp");
  }
  // An empty remainder after the last LF is no line; a lone CR at the end is.
  Fixture g;
  // Taking the CR off the last line leaves an empty text, which still counts as a non-JSON line
  // and is echoed as a bare LF.
  ASSERT_TRUE(g.Run("null\n\r"));
  EXPECT_EQ(g.a.NonJSONLines, 1);
  EXPECT_EQ(g.text.got, "\n");
}

// Each undecodable line leaves a debug record with the decoder's error;
// decoding follows the event rules (letter case of keys,
// a time that is not RFC 3339 rejects the whole line).
TEST(AnalysisStream, DecodeErrorsAndKeyCase) {
  // Four lines, two of each kind: the plain word and the bad time are rejected, while lower-case
  // keys and a missing action are accepted. The rejected event would have been a pass of the same
  // test, so the single entry in Passed also shows that nothing of it was applied.
  Fixture f;
  ASSERT_TRUE(
      f.Run("oops\n"
            R"({"Time":"yesterday","Action":"pass","Package":"p","Test":"T"})"
            "\n"
            R"({"action":"pass","package":"p","test":"T"})"
            "\n"
            R"({"Package":"p","Test":"T"})"
            "\n"));
  std::string log = f.logText.str();
  // The second search starts one byte after the first hit, so it can succeed only on a second
  // record.
  size_t first = log.find("level=DEBUG msg=\"json err\" err=");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("level=DEBUG msg=\"json err\" err=", first + 1), std::string::npos) << log;
  EXPECT_EQ(f.text.got,
            "oops\n"
            R"({"Time":"yesterday","Action":"pass","Package":"p","Test":"T"})"
            "\n");
  EXPECT_EQ(f.a.NonJSONLines, 2);
  EXPECT_EQ(f.a.GoodJSONLines, 2);
  ASSERT_EQ(f.a.Passed.size(), 1u);
  EXPECT_EQ(f.a.TestKey(f.a.Passed[0]), makeTestKey("p", "T"));
  // A test event without an action counts under the empty action text.
  std::map<std::string, int64_t> want{{"", 1}};
  EXPECT_EQ(f.a.UnhandledActionCount, want);
}

// Several megabytes of lines of varying length, read in pieces that do not
// line up with lines or with the analysis's own buffer.
TEST(AnalysisStream, LongStreamsAcrossReadBoundaries) {
  // The texts repeat neither length nor letter from one line to the next, so a lost, doubled or
  // shifted piece shows up in the comparison. Fifty tests take turns, which also mixes their
  // events in storage.
  std::string in, wantOut;
  int lines = 0;
  for (int i = 0; in.size() < (3u << 20); i++) {
    std::string text(static_cast<size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
    in += EventLine("2024-01-01T00:00:00Z", "output", "p", "T" + std::to_string(i % 50),
                    text + "\\n");
    // The event carries the two characters backslash and n, which decode to one LF, so the
    // expected text gets a real LF.
    wantOut += text + "\n";
    lines++;
  }
  // The first two sizes are just over a power of two, so read ends drift against it from one read
  // to the next. The last is larger than the whole stream, which stops growing soon after 3 MiB.
  for (size_t chunk : {size_t{65537}, (size_t{1} << 20) + 3, size_t{1} << 22}) {
    Fixture f;
    ASSERT_TRUE(f.Run(in, chunk));
    EXPECT_EQ(f.a.GoodJSONLines, lines);
    std::string got;
    std::vector<size_t> next(50, 0);
    for (int i = 0; i < lines; i++) {
      auto evs = f.a.TestEvents(*f.a.FindTest("p", "T" + std::to_string(i % 50)));
      got += evs[next[static_cast<size_t>(i % 50)]++].Output;
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text; only the
    // piece size is shown.
    EXPECT_TRUE(got == wantOut) << chunk;
  }
}

// One hundred non-JSON lines are tolerated, and good lines between or after them don't matter. The
// 101st is still counted and echoed before the analysis stops, so the good event behind it is not
// applied and the count stays at 1. This stop skips the closing steps: no test times and no final
// log record.
TEST(AnalysisStream, NonJSONLimit) {
  std::string good = EventLine("2024-01-01T00:00:00Z", "pass", "p", "T");
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += "junk " + std::to_string(i) + "\n";
  {
    Fixture f;
    EXPECT_TRUE(f.Run(good + hundred + good));
    EXPECT_EQ(f.a.NonJSONLines, 100);
    EXPECT_EQ(f.a.GoodJSONLines, 2);
  }
  Fixture f;
  auto s = f.Run(good + hundred + "junk 100\n" + good);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "too many non JSON lines");
  EXPECT_EQ(f.a.NonJSONLines, 101);
  EXPECT_EQ(f.a.GoodJSONLines, 1);
  EXPECT_TRUE(f.text.got.ends_with("junk 99\njunk 100\n"));
  EXPECT_FALSE(f.a.HasTestTimes());
  EXPECT_EQ(f.logText.str().find("stdout scan done"), std::string::npos);
}

// The write fails once on the text of the line and once on its line end. In both cases the
// writer's own error comes back, the event on the next line is not applied and no times are
// computed.
TEST(AnalysisStream, EchoWriteFailureStops) {
  for (std::string failOn : {"junk", "\n"}) {
    Fixture f;
    f.text.failOn = failOn;
    auto s = f.Run("junk\n" + EventLine("", "run", "p", "T"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write failed");
    EXPECT_EQ(f.a.GoodJSONLines, 0);
    EXPECT_FALSE(f.a.HasTestTimes());
  }
}

TEST(AnalysisStream, LineLengthLimit) {
  // The longest line accepted, both with an LF behind it and as the last line without one.
  std::string ok(65535, 'x');
  {
    Fixture f;
    ASSERT_TRUE(f.Run(ok + "\n" + ok));
    EXPECT_EQ(f.a.NonJSONLines, 2);
  }
  // 65,535 bytes plus a CR is too long, as is a longer last line.
  for (std::string tooLong : {ok + "\r\n", ok + "xx"}) {
    Fixture f;
    std::string input = EventLine("2024-01-01T00:00:00Z", "run", "p", "T") +
                        EventLine("2024-01-01T00:00:02Z", "pass", "p", "T");
    // Unlike the stop at too many non-JSON lines, this one counts as the end of the stream. What
    // came before is kept and timed, here 2 s between run and pass, and both the final record and
    // an error record are logged. The event of test U is not applied.
    auto s = f.Run(input + tooLong + EventLine("", "run", "p", "U"), 4096);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "bufio.Scanner: token too long");
    EXPECT_EQ(f.a.GoodJSONLines, 2);
    EXPECT_TRUE(f.a.HasTestTimes());
    EXPECT_EQ(timeOf(f.a, "p", "T"), 2.0);
    std::string log = f.logText.str();
    EXPECT_NE(log.find("stdout scan done"), std::string::npos);
    EXPECT_NE(log.find("level=ERROR msg=\"error reading from subprocess stdout\" "
                       "err=\"bufio.Scanner: token too long\""),
              std::string::npos)
        << log;
  }
}

// The times are computed before the read error is returned, so a stream that breaks off still
// gives a usable result: 1.5 s from the two events that arrived.
TEST(AnalysisStream, ReadErrorKeepsWhatWasRead) {
  Fixture f;
  auto s = f.Run(EventLine("2024-01-01T00:00:00Z", "run", "p", "T") +
                     EventLine("2024-01-01T00:00:01.5Z", "pass", "p", "T"),
                 1 << 20, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read failed");
  EXPECT_TRUE(f.a.HasTestTimes());
  EXPECT_EQ(timeOf(f.a, "p", "T"), 1.5);
  EXPECT_EQ(f.a.Passed.size(), 1u);
}

TEST(AnalysisEvents, ResultListsAndCounts) {
  Fixture f;
  // Thirteen events: ten have both a package and a test and belong to T, S or F, three lack one of
  // the two and become other events. T gets seven, in order run, output, pause, cont, pass, PASS
  // and build-fail, which is why index 5 is PASS below.
  std::string in = EventLine("", "run", "p", "T") + EventLine("", "output", "p", "T", "hi\\n") +
                   EventLine("", "pause", "p", "T") + EventLine("", "cont", "p", "T") +
                   EventLine("", "pass", "p", "T") + EventLine("", "skip", "p", "S") +
                   EventLine("", "fail", "p", "F") + EventLine("", "fail", "p", "F") +
                   EventLine("", "PASS", "p", "T") +
                   EventLine("", "fail", "p", "") +         // package result: other event
                   EventLine("", "output", "", "T") +       // no package: other event
                   EventLine("", "build-fail", "p", "T") +  // test event: only counted
                   "{\"Action\":\"build-output\",\"Output\":\"# p\\n\"}\n";
  ASSERT_TRUE(f.Run(in));
  EXPECT_EQ(f.a.GoodJSONLines, 13);
  // F failed twice and must be listed twice, as the result lists hold one entry per result event
  // and not per test. T stays single in Passed because actions are matched by exact case, so PASS
  // is merely counted.
  std::vector<TestId> t{*f.a.FindTest("p", "T")}, s{*f.a.FindTest("p", "S")},
      fl(2, *f.a.FindTest("p", "F"));
  EXPECT_EQ(f.a.Passed, t);
  EXPECT_EQ(f.a.Skipped, s);
  EXPECT_EQ(f.a.Failed, fl);
  // Only test events are counted here, and only those whose action is not pass, skip or fail. The
  // two output events give a count of 1, since the one without a package is not a test event.
  std::map<std::string, int64_t> want{{"run", 1},  {"output", 1}, {"pause", 1},
                                      {"cont", 1}, {"PASS", 1},   {"build-fail", 1}};
  EXPECT_EQ(f.a.UnhandledActionCount, want);
  // A build-fail event that names a test does not mark the build as failed; the second fixture
  // shows that one without a test does.
  EXPECT_FALSE(f.a.BuildFailed);
  ASSERT_EQ(f.a.NumOtherEvents(), 3u);
  EXPECT_EQ(f.a.OtherEvent(0).Package, "p");
  EXPECT_EQ(f.a.OtherEvent(1).Test, "T");
  EXPECT_EQ(f.a.OtherEvent(1).Package, "");
  EXPECT_EQ(f.a.OtherEvent(2).Output, "# p\n");
  auto evs = f.a.TestEvents(*f.a.FindTest("p", "T"));
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_EQ(evs[1].Output, "hi\n");
  EXPECT_EQ(evs[5].Action, "PASS");

  Fixture g;
  ASSERT_TRUE(g.Run("{\"Action\":\"build-fail\",\"Package\":\"p\"}\n"));
  EXPECT_TRUE(g.a.BuildFailed);
}

TEST(AnalysisEvents, StoredEventsKeepEveryField) {
  Fixture f;
  // The extremes are an offset with nanoseconds, the zero instant, and the last nanosecond of year
  // 9999 at +14:00. The third event has no test, so it is read back as an other event.
  std::string in =
      R"({"Time":"2024-05-06T07:08:09.123456789-05:00","Action":"pass","Package":"p","Test":"T","Elapsed":0.25,"Output":"\u00e9\n"})"
      "\n"
      R"({"Time":"0001-01-01T00:00:00Z","Action":"output","Package":"p","Test":"T"})"
      "\n"
      R"({"Time":"9999-12-31T23:59:59.999999999+14:00","Action":"fail","Package":"q","FailedBuild":"q [q.test]"})"
      "\n";
  ASSERT_TRUE(f.Run(in));
  auto evs = f.a.TestEvents(*f.a.FindTest("p", "T"));
  ASSERT_EQ(evs.size(), 2u);
  ASSERT_TRUE(evs[0].Time.has_value());
  EXPECT_EQ(evs[0].Time->offsetSec, -5 * 3600);
  EXPECT_EQ(evs[0].Time->nsec, 123456789);
  EXPECT_EQ(evs[0].Time->unixSec, 1714997289);  // 12:08:09Z
  EXPECT_EQ(evs[0].Elapsed, 0.25);
  EXPECT_EQ(evs[0].Output, "\xC3\xA9\n");
  // A zero time that was given must stay distinct from no time at all: the optional has a value
  // and that value is zero, whereas the missing Elapsed has none.
  ASSERT_TRUE(evs[1].Time.has_value());
  EXPECT_TRUE(evs[1].Time->IsZero());
  EXPECT_FALSE(evs[1].Elapsed.has_value());
  EventView o = f.a.OtherEvent(0);
  EXPECT_EQ(o.FailedBuild, "q [q.test]");
  EXPECT_EQ(o.Time->nsec, 999999999);
  EXPECT_EQ(o.Time->offsetSec, 14 * 3600);
  // The zero instant moves neither end of the run span.
  EXPECT_TRUE(f.a.FirstTime.Equal(*evs[0].Time));
  EXPECT_TRUE(f.a.LastTime.Equal(*o.Time));
}

// Outputs stored without the test's name are rebuilt in storage the reader
// owns: a moved list of events keeps its views, and the output range gives
// the same texts.
TEST(AnalysisEvents, RebuiltOutputsOutliveTheirReaders) {
  Fixture f;
  const std::vector<std::string> outs = {"=== RUN   TestX\n", "TestX says hi\n", "plain\n",
                                         "    --- PASS: TestX (0.25s)\n"};
  for (const std::string& o : outs) {
    EventView ev;
    ev.Action = "output";
    ev.Package = "p";
    ev.Test = "TestX";
    ev.Output = o;
    ASSERT_TRUE(f.a.processEvent(ev));
  }
  std::vector<TestEventList> lists;
  // Reserving room for the eight lists up front would take away the moves this test depends on.
  for (int i = 0; i < 8; i++) lists.push_back(f.a.TestEvents(0));  // moved as the vector grows
  for (const TestEventList& evs : lists) {
    ASSERT_EQ(evs.size(), outs.size());
    for (size_t i = 0; i < outs.size(); i++) EXPECT_EQ(evs[i].Output, outs[i]);
  }
  std::vector<std::string> got;
  // Each view is copied while the range stands on it, so the check doesn't rest on how long a view
  // stays valid.
  for (std::string_view o : f.a.TestOutputs(0)) got.emplace_back(o);
  EXPECT_EQ(got, outs);
}

// Events applied directly may carry texts larger than the storage chunks.
TEST(AnalysisEvents, LargeTextsThroughProcessEvent) {
  Fixture f;
  // A stream can't deliver texts of 5 MiB, since its lines end at 65,535 bytes; only direct calls
  // reach this case.
  std::string big(5 << 20, 'x'), name(5 << 20, 'n');
  EventView ev;
  ev.Action = "output";
  ev.Package = "p";
  ev.Test = name;
  ev.Output = big;
  ASSERT_TRUE(f.a.processEvent(ev));
  // The same 5 MiB name comes again and must lead to the same test, so test 0 ends up with two
  // events.
  ev.Output = "small";
  ASSERT_TRUE(f.a.processEvent(ev));
  auto evs = f.a.TestEvents(0);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Output, big);
  EXPECT_EQ(evs[1].Output, "small");
  EXPECT_EQ(f.a.TestName(0), name);
  EXPECT_EQ(f.a.UnhandledActionCount.at("output"), 2);
}

TEST(AnalysisEvents, RunSpanComparesPointsInTime) {
  Fixture f;
  ASSERT_TRUE(
      f.Run(EventLine("2024-01-01T10:00:00+01:00", "run", "p", "T") +    // 09:00Z
            EventLine("2024-01-01T09:30:00Z", "output", "p", "") +       // 09:30Z
            EventLine("2024-01-01T04:00:00-05:00", "pass", "p", "T")));  // 09:00Z, equal: no change
  // The offset shows which of two equal instants was kept. The run and pass events are both at
  // 09:00Z, and the first one seen stays. The package's output at 09:30Z still moves the end of
  // the run, although it doesn't lengthen the test, whose span is 0.
  EXPECT_EQ(f.a.FirstTime.offsetSec, 3600);
  EXPECT_EQ(f.a.LastTime.offsetSec, 0);
  EXPECT_EQ(timeOf(f.a, "p", "T"), 0.0);
}

TEST(AnalysisTimes, SpansAndSubtests) {
  Fixture f;
  std::string in =
      EventLine("2024-01-01T00:00:00Z", "run", "p", "TestA") +
      EventLine("2024-01-01T00:00:00.5Z", "run", "p", "TestA/x") +
      EventLine("2024-01-01T00:00:01.5Z", "pass", "p", "TestA/x") +
      EventLine("2024-01-01T00:00:02Z", "pass", "p", "TestA") +
      EventLine("2024-01-01T00:00:00Z", "run", "p", "TestA/b/c") +
      EventLine("2024-01-01T00:00:03Z", "pass", "p", "TestA/b/c") +
      EventLine("2024-01-01T00:00:00Z", "run", "p", "TestB/y") +
      EventLine("2024-01-01T00:00:00.25Z", "pass", "p", "TestB/y") +
      EventLine("2024-01-01T00:00:07Z", "pass", "q", "TestOne") +  // one timestamped event
      EventLine("", "run", "q", "TestNone") +
      "{\"Time\":\"2024-01-01T00:00:00Z\",\"Action\":\"run\",\"Package\":\"q\","
      "\"Test\":\"TestZ\",\"Elapsed\":99}\n" +
      EventLine("0001-01-01T00:00:00Z", "output", "q", "TestZ") +
      EventLine("2024-01-01T00:00:01.5Z", "pass", "q", "TestZ") +
      EventLine("2024-01-01T00:00:00Z", "run", "r", "TestA/x") +
      EventLine("2024-01-01T00:00:01Z", "pass", "r", "TestA/x");
  ASSERT_TRUE(f.Run(in));
  EXPECT_EQ(timeOf(f.a, "p", "TestA"), 2.0);
  EXPECT_EQ(timeOf(f.a, "p", "TestA/x"), 1.0);
  EXPECT_EQ(timeOf(f.a, "p", "TestA/b/c"), 3.0);
  EXPECT_EQ(timeOf(f.a, "p", "TestB/y"), 0.25);
  EXPECT_EQ(timeOf(f.a, "q", "TestOne"), 0.0);
  EXPECT_EQ(timeOf(f.a, "q", "TestNone"), 0.0);
  // The time comes from the timestamps alone: the Elapsed of 99 is ignored, and the zero instant
  // does not pull the start back.
  EXPECT_EQ(timeOf(f.a, "q", "TestZ"), 1.5);
  EXPECT_EQ(timeOf(f.a, "r", "TestA/x"), 1.0);  // no TestA in r: top-level
  // Subtests are left out when their top-level test is present, as its span stands for them. In p
  // that leaves TestA with 2.0 and TestB/y with 0.25, since there is no TestB. TestA/b/c is left
  // out too, although it is longer than TestA and TestA/b never appears.
  std::map<std::string, double> pk{{"p", 2.25}, {"q", 1.5}, {"r", 1.0}};
  EXPECT_EQ(f.a.PackageTestTimes(), pk);
  // The sum over all packages in nanoseconds: 2.25 + 1.5 + 1.0 = 4.75 s.
  EXPECT_EQ(f.a.InTestTime, 4750000000);
}

TEST(AnalysisTimes, GetElapsedFromEvents) {
  auto at = [](int64_t sec, int32_t ns) {
    return EventView{Instant{sec, ns, 0}, {}, {}, {}, {}, {}, {}};
  };
  EXPECT_EQ(getElapsedFromEvents({}), 0);
  EXPECT_EQ(getElapsedFromEvents({at(100, 0)}), 0);
  // The events are out of order, so the span runs from the earliest to the latest time and not
  // from first to last: 101 s and 500 ns minus 100 s. The event without a time and the zero
  // instant are skipped; otherwise the zero instant would be the start.
  EXPECT_EQ(
      getElapsedFromEvents({at(101, 500), EventView{}, at(100, 0), at(Instant::kZeroUnixSec, 0)}),
      1000000500);
}

TEST(AnalysisFailures, LiveFailureBlocks) {
  Fixture f;
  f.a.ShowFailures = true;
  std::string in =
      EventLine("", "run", "p", "T") + EventLine("", "output", "p", "T", "=== RUN   T\\n") +
      EventLine("", "output", "p", "T", "    boom\\n") + EventLine("", "fail", "p", "T") +
      EventLine("", "output", "p", "T", "again\\n") + EventLine("", "fail", "p", "T");
  ASSERT_TRUE(f.Run(in));
  // Each fail event prints everything the test has put out so far, so the second block repeats the
  // first one's lines and adds the new one.
  EXPECT_EQ(f.text.got,
            "--- FAIL: p T\n=== RUN   T\n    boom\n"
            "--- FAIL: p T\n=== RUN   T\n    boom\nagain\n");

  Fixture quiet;  // without ShowFailures nothing is printed
  ASSERT_TRUE(quiet.Run(in));
  EXPECT_EQ(quiet.text.got, "");

  Fixture hdr;  // a failed header write is ignored
  hdr.a.ShowFailures = true;
  hdr.text.failOn = "--- FAIL";
  ASSERT_TRUE(hdr.Run(in));
  EXPECT_EQ(hdr.text.got, "=== RUN   T\n    boom\n=== RUN   T\n    boom\nagain\n");

  Fixture out;  // a failed output write ends the analysis
  out.a.ShowFailures = true;
  out.text.failOn = "boom";
  auto s = out.Run(in);
  ASSERT_FALSE(s);
  // The failure is recorded before its block is printed, so it is kept although the write fails.
  // The output event after it is not applied, which leaves the output count at 2.
  EXPECT_EQ(out.a.Failed.size(), 1u);
  EXPECT_FALSE(out.a.HasTestTimes());
  EXPECT_EQ(out.a.UnhandledActionCount.at("output"), 2);
}

TEST(AnalysisFailures, ProgressRecords) {
  Fixture f;
  f.a.ShowProgress = true;
  // The last event is a package result without a test and must leave no progress record, or the
  // line count below would be 5.
  ASSERT_TRUE(f.Run(EventLine("", "pass", "p", "T") + EventLine("", "skip", "p", "S") +
                    EventLine("", "fail", "p", "F") + EventLine("", "fail", "p", "")));
  std::string log = f.logText.str();
  EXPECT_NE(log.find("level=INFO msg=pass package=p test=T\n"), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=skip package=p test=S\n"), std::string::npos);
  EXPECT_NE(log.find("level=INFO msg=fail package=p test=F\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);  // three results and "stdout scan done"
}

}  // namespace
}  // namespace plumet
