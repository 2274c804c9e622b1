// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/event.h"
#include "summary/data/record.h"
#include "summary/stats.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::Analysed;

// Builds summary records, by hand or from a stream of test events, and compares the JSON they give
// with exact text. The document tests fill a TestStatsRecord directly to pin member order, omitted
// members, escapes, number forms and the range of years. The stats tests send events through
// Analysed and then GetStatsRecord or sortedTestIds, to check results, log modes, git members and
// the order of test ids. Both groups print through doc(), which expects success, so a record that
// must fail is passed to AppendSummaryDocument directly.
std::string doc(const data::TestStatsRecord& r) {
  std::string out;
  EXPECT_TRUE(data::AppendSummaryDocument(out, r).has_value());
  return out;
}

// 2025-03-04T10:15:30+01:00
constexpr int64_t kT0 = 1741079730;

TEST(SummaryRecordDocument, SpecimenWithOffsetAndFractions) {
  data::TestStatsRecord r;
  r.Packages["m/calc"].Tests = {{"TestAdd", "pass", 0.25, ""},
                                {"TestDiv/by_zero", "fail", 0.001, ""}};
  // An Instant holds Unix seconds, nanoseconds and the zone offset in seconds. Trailing zeros of
  // the fraction are dropped: 123456000 prints as .123456 and 500000000 as .5, and the offset 3600
  // becomes +01:00.
  r.Start = Instant{kT0, 123456000, 3600};
  r.Finish = Instant{kT0 + 1, 500000000, 3600};
  EXPECT_EQ(doc(r),
            "{\"packages\":{\"m/calc\":{\"tests\":[{\"name\":\"TestAdd\",\"result\":\"pass\","
            "\"elapsed\":0.25},{\"name\":\"TestDiv/by_zero\",\"result\":\"fail\",\"elapsed\":0."
            "001}]}},\"tags\":null,\"start\":\"2025-03-04T10:15:30.123456+01:00\",\"finish\":"
            "\"2025-03-04T10:15:31.5+01:00\"}\n");
}

TEST(SummaryRecordDocument, EmptyRecordAndGitMembers) {
  data::TestStatsRecord r;
  // An empty packages object and unset tags are still written, the latter as null, while git
  // members that are false or empty are left out. A default Instant prints as the first moment of
  // year 1, which is Go's zero time.
  EXPECT_EQ(doc(r),
            "{\"packages\":{},\"tags\":null,\"start\":\"0001-01-01T00:00:00Z\",\"finish\":"
            "\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(r.CountTests(), 0);

  // Git members go between packages and tags, whatever order they are set in.
  r.GitClean = true;
  r.GitCommitHash = std::string(40, 'a');
  r.GitBranch = "main";
  EXPECT_EQ(doc(r), "{\"packages\":{},\"git_clean\":true,\"git_commit_hash\":\"" +
                        std::string(40, 'a') +
                        "\",\"git_branch\":\"main\",\"tags\":null,\"start\":\"0001-01-01T00:00:"
                        "00Z\",\"finish\":\"0001-01-01T00:00:00Z\"}\n");

  data::TestStatsRecord dirty;
  dirty.GitDirty = true;
  dirty.GitCommitHash = "abc";
  // The map orders the tags by key, so "a" is printed before "z", and tag values get the same
  // escapes as other strings.
  dirty.Tags = std::map<std::string, std::string>{{"z", "1"}, {"a", "<"}};
  // Both times are the same moment: an offset of -19800 seconds turns 09:15:30Z into
  // 03:45:30-05:30.
  dirty.Start = Instant{kT0, 0, -5 * 3600 - 30 * 60};
  dirty.Finish = Instant{kT0, 0, 0};
  EXPECT_EQ(doc(dirty),
            "{\"packages\":{},\"git_dirty\":true,\"git_commit_hash\":\"abc\",\"tags\":{\"a\":"
            "\"\\u003c\",\"z\":\"1\"},\"start\":\"2025-03-04T03:45:30-05:30\",\"finish\":"
            "\"2025-03-04T09:15:30Z\"}\n");
}

TEST(SummaryRecordDocument, PackagesInByteOrderAndLogOnlyWhenSet) {
  data::TestStatsRecord r;
  // The packages are added out of order on purpose; "a/y" must come before "a/y-z" because a
  // prefix sorts first. An empty result is still written as "", unlike an empty log.
  r.Packages["b/x"].Tests = {{"T1", "", 0, ""}};
  r.Packages["a/y"].Tests = {{"T2", "fail", 2, "out\n"}};
  r.Packages["a/y-z"].Tests = {{"T3", "skip", 0, ""}};
  EXPECT_EQ(r.CountTests(), 3);
  std::string d = doc(r);
  EXPECT_EQ(d.substr(0, d.find("\"tags\"")),
            "{\"packages\":{\"a/y\":{\"tests\":[{\"name\":\"T2\",\"result\":\"fail\",\"elapsed\":"
            "2,\"log\":\"out\\n\"}]},\"a/y-z\":{\"tests\":[{\"name\":\"T3\",\"result\":\"skip\","
            "\"elapsed\":0}]},\"b/x\":{\"tests\":[{\"name\":\"T1\",\"result\":\"\",\"elapsed\":0}]"
            "}},");
  // Stripping changes the record itself, and since an empty log is not printed, the member
  // disappears from the document.
  r.StripLogs();
  EXPECT_EQ(doc(r).find("\"log\""), std::string::npos);
  data::TestPackageStat p{{{"a", "", 0, "x"}}};
  p.StripLogs();
  EXPECT_EQ(p.Tests[0].Log, "");
}

TEST(SummaryRecordDocument, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"TestA/<b>", "\"TestA/\\u003cb\\u003e\""},
      {"a&b", "\"a\\u0026b\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/\x7f",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/\x7f\""},
  };
  for (const Case& c : cases) {
    data::TestStatsRecord r;
    r.Packages["p"].Tests = {{c.in, "", 0, ""}};
    std::string d = doc(r);
    // The wanted text stops after the name, so each row depends on the escaping and not on the
    // members that follow.
    std::string want = "{\"packages\":{\"p\":{\"tests\":[{\"name\":" + c.want + ",";
    EXPECT_EQ(d.substr(0, want.size()), want) << "input " << ::testing::PrintToString(c.in);
  }
}

// Numbers take the shortest digits that read back as the same double. Plain notation is used from
// 0.000001 up to below 1e21, so 1e20 is written in full while 5e-7 and 1e+21 get exponents,
// without zero padding.
TEST(SummaryRecordDocument, ElapsedNumberForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},
               {0.25, "0.25"},
               {12.5, "12.5"},
               {0.000001, "0.000001"},
               {5e-7, "5e-7"},
               {1e-9, "1e-9"},
               {1.5, "1.5"},
               {123456.789, "123456.789"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const Case& c : cases) {
    data::TestStatsRecord r;
    r.Packages["p"].Tests = {{"T", "pass", c.in, ""}};
    std::string d = doc(r);
    // The closing brace ends the number: without it, a wanted 0 would also match 0.25. It follows
    // directly because the log is empty and elapsed is then the last member.
    std::string want = std::string("\"elapsed\":") + c.want + "}";
    EXPECT_NE(d.find(want), std::string::npos) << d << " wants " << want;
  }
}

TEST(SummaryRecordDocument, YearOutOfRangeFails) {
  data::TestStatsRecord r;
  r.Packages["p"].Tests = {{"T", "pass", 1, ""}};
  r.Finish = Instant{253402300800, 0, 0};  // 10000-01-01T00:00:00Z
  std::string out = "keep";
  // A failed call must leave the caller's string as it was, with no half-written document after
  // "keep".
  EXPECT_FALSE(data::AppendSummaryDocument(out, r).has_value());
  EXPECT_EQ(out, "keep");
  r.Finish = Instant{};
  // One hour behind UTC, the zero time falls on the last day of year 0, which still has a
  // four-digit form and is accepted. Finish is reset first so that it cannot cause a failure.
  r.Start = Instant{Instant::kZeroUnixSec, 0, -3600};  // year 0 in its own offset
  EXPECT_TRUE(data::AppendSummaryDocument(out, r).has_value());
}

TEST(SummaryRecordStats, ResultFromEvents) {
  auto ev = [](std::string_view action) {
    EventView e;
    e.Action = action;
    return e;
  };
  // The first pass, fail or skip in the list decides, and later ones do not replace it: run, fail,
  // run, pass gives fail. Matching is case-sensitive, so "Pass" is passed over, and a list without
  // an outcome gives an empty result.
  struct Case {
    std::vector<std::string_view> actions;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"run", "output"}, ""},
      {{"run", "fail", "run", "pass"}, "fail"},
      {{"run", "pass", "run", "fail"}, "pass"},
      {{"run", "output", "skip"}, "skip"},
      {{"pause", "cont", "Pass", "bench", "pass"}, "pass"},
  };
  for (const Case& c : cases) {
    std::vector<EventView> evs;
    for (auto a : c.actions) evs.push_back(ev(a));
    EXPECT_EQ(getResultFromEvents(evs), c.want);
  }
  // Outputs are joined in event order with nothing added between them; the event without output
  // adds nothing.
  std::vector<EventView> evs(3);
  evs[0].Output = "a\n";
  evs[1].Action = "pass";
  evs[2].Output = "b";
  EXPECT_EQ(getLogStringFromEvents(evs), "a\nb");
}

// TestAdd runs from 30.123456 to 30.373456, so 0.25 seconds are expected although its event claims
// an Elapsed of 9: durations come from the timestamps. TestHang starts but never ends, which
// leaves its result empty and its time 0 even though its package fails.
const char kStream[] =
    R"({"Time":"2025-03-04T10:15:30.123456+01:00","Action":"start","Package":"m/calc"}
{"Time":"2025-03-04T10:15:30.123456+01:00","Action":"run","Package":"m/calc","Test":"TestAdd"}
{"Time":"2025-03-04T10:15:30.2+01:00","Action":"output","Package":"m/calc","Test":"TestAdd","Output":"add ok\n"}
{"Time":"2025-03-04T10:15:30.373456+01:00","Action":"pass","Package":"m/calc","Test":"TestAdd","Elapsed":9}
{"Time":"2025-03-04T10:15:30.5+01:00","Action":"run","Package":"b/x","Test":"TestDiv/by_zero"}
{"Time":"2025-03-04T10:15:30.6+01:00","Action":"output","Package":"b/x","Test":"TestDiv/by_zero","Output":"boom <&>\n"}
{"Time":"2025-03-04T10:15:31.5+01:00","Action":"fail","Package":"b/x","Test":"TestDiv/by_zero"}
{"Time":"2025-03-04T10:15:31.5+01:00","Action":"run","Package":"b/x","Test":"TestHang"}
{"Time":"2025-03-04T10:15:31.5+01:00","Action":"fail","Package":"b/x"}
)";

TEST(SummaryRecordStats, RecordFromAnalysisByLogMode) {
  // Only the log members differ between modes: none, those of failed tests, or those of all tests
  // with output. TestHang wrote nothing, so it has no log even with SendLogAlways.
  struct Case {
    SendLogMode mode;
    std::string bx, calc;
  } cases[] = {
      {SendLogNever,
       R"({"name":"TestDiv/by_zero","result":"fail","elapsed":1},{"name":"TestHang","result":"","elapsed":0})",
       R"({"name":"TestAdd","result":"pass","elapsed":0.25})"},
      {SendLogError,
       R"({"name":"TestDiv/by_zero","result":"fail","elapsed":1,"log":"boom \u003c\u0026\u003e\n"},{"name":"TestHang","result":"","elapsed":0})",
       R"({"name":"TestAdd","result":"pass","elapsed":0.25})"},
      {SendLogAlways,
       R"({"name":"TestDiv/by_zero","result":"fail","elapsed":1,"log":"boom \u003c\u0026\u003e\n"},{"name":"TestHang","result":"","elapsed":0})",
       R"({"name":"TestAdd","result":"pass","elapsed":0.25,"log":"add ok\n"})"},
  };
  for (const Case& c : cases) {
    Analysed an(kStream, c.mode);
    data::TestStatsRecord r = GetStatsRecord(an.a, an.record);
    ASSERT_EQ(r.CountTests(), 3);
    // Test order inside a package is not defined: sort it for the comparison.
    for (auto& [name, pkg] : r.Packages) {
      std::sort(pkg.Tests.begin(), pkg.Tests.end(),
                [](const data::TestStat& x, const data::TestStat& y) { return x.Name < y.Name; });
    }
    EXPECT_EQ(
        doc(r),
        R"({"packages":{"b/x":{"tests":[)" + c.bx + R"(]},"m/calc":{"tests":[)" + c.calc +
            R"(]}},"tags":null,"start":"2025-03-04T10:15:30.123456+01:00","finish":"2025-03-04T10:15:31.5+01:00"})"
            "\n")
        << "mode " << c.mode;
  }
}

TEST(SummaryRecordStats, GitStatusCopiedWithoutBinaryPath) {
  GitStatus gs;
  gs.GitBinaryPath = "/usr/bin/git";
  gs.Dirty = true;
  gs.CommitHash = "0123456789abcdef0123456789abcdef01234567";
  Analysed an(kStream, SendLogNever, gs);
  data::TestStatsRecord r = GetStatsRecord(an.a, an.record);
  EXPECT_TRUE(r.GitDirty);
  EXPECT_FALSE(r.GitClean);
  EXPECT_EQ(r.GitBranch, "");
  EXPECT_EQ(r.GitCommitHash, gs.CommitHash);
  std::string d = doc(r);
  // The searched text runs from the end of packages to tags without a gap, which also proves that
  // no clean flag, branch or binary path is printed between them.
  EXPECT_NE(
      d.find(
          R"(]}},"git_dirty":true,"git_commit_hash":"0123456789abcdef0123456789abcdef01234567","tags":null,)"),
      std::string::npos)
      << d;
}

// Package "p" is a prefix of the others; one of them holds the key
// separator 0x1E itself, so its tests fall between two tests of "p".
TEST(SummaryRecordStats, SortedTestIdsFollowTestKeyByteOrder) {
  Analysed an(R"({"Action":"pass","Package":"p/x","Test":"TestA"}
{"Action":"pass","Package":"p","Test":"q\u001fA"}
{"Action":"pass","Package":"p\u001eq","Test":"B"}
{"Action":"pass","Package":"p","Test":"q\u001dC"}
{"Action":"pass","Package":"p\u0001","Test":"TestZ"}
{"Action":"pass","Package":"p","Test":"Test"}
{"Action":"pass","Package":"p","Test":"Tes"}
{"Action":"pass","Package":"o","Test":"Z"}
)");
  ASSERT_EQ(an.a.NumTests(), 8u);
  // The reference is a plain sort of the complete keys. std::string compares bytes as unsigned, so
  // bytes above 0x7F sort after ASCII.
  std::vector<std::string> want;
  for (TestId id = 0; id < an.a.NumTests(); ++id) want.push_back(an.a.TestKey(id));
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (TestId id : sortedTestIds(an.a)) got.push_back(an.a.TestKey(id));
  EXPECT_EQ(got, want);
  // The interleaving the separator causes is really there.
  EXPECT_EQ(got[4], makeTestKey("p", std::string("q\x1d") + "C"));
  // These three keys all begin with p, 0x1E, q, and the next byte, 0x1D, 0x1E or 0x1F, decides.
  // Ordering by package first and then by name would therefore misplace B.
  EXPECT_EQ(got[5], makeTestKey("p\x1eq", "B"));
  // The literal is split because a hex escape takes every hex digit after it, and would swallow
  // the A.
  EXPECT_EQ(got[6], makeTestKey("p", std::string("q\x1f") + "A"));
}

// Without a separator in any package: packages that prefix each other,
// interleaved arrival, and names that tie over their first 8 and 16 bytes
// past a long shared prefix, end early or hold bytes above 0x7F.
TEST(SummaryRecordStats, SortedTestIdsByteOrderWithinPackages) {
  // Within "p", the bare TestLongSharedPrefix comes before its extensions, which then follow their
  // next byte: "!", "/", and last the first byte of é. TestLongSharedPrefiy sorts after all of
  // them, as y is above x. Both "-" and "/" are above the separator 0x1E, so all tests of "p" come
  // before those of "p-" and "p/x".
  const std::vector<std::pair<std::string, std::string>> tests = {
      {"p/x", "TestA"},
      {"p", "TestLongSharedPrefix/case_0/case_1"},
      {"p-", "TestZ"},
      {"p", "TestLongSharedPrefix/case_0"},
      {"p", "TestLongSharedPrefix/case_0/case_0"},
      {"p", "TestLongSharedPrefix!"},
      {"p", "TestLongSharedPrefix"},
      {"p/x", "Test\u00e9"},
      {"p", "TestLongSharedPrefix/case_10"},
      {"p", "TestLongSharedPrefix/case_9"},
      {"p", "TestLongSharedPrefiy"},
      {"p", "TestLongSharedPrefix\u00e9"},
      {"p/x", "TestB"},
      {"o", "Z"},
  };
  std::string stream;
  for (const auto& [pkg, name] : tests) {
    stream += R"({"Action":"pass","Package":")" + pkg + R"(","Test":")" + name + "\"}\n";
  }
  Analysed an(stream);
  std::vector<std::string> want;
  for (TestId id = 0; id < an.a.NumTests(); ++id) want.push_back(an.a.TestKey(id));
  // A lost or merged test would shorten both lists alike and go unnoticed in the comparison, so
  // the count is checked against the table first.
  ASSERT_EQ(an.a.NumTests(), tests.size()) << ::testing::PrintToString(want);
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (TestId id : sortedTestIds(an.a)) got.push_back(an.a.TestKey(id));
  EXPECT_EQ(got, want);
}

TEST(SummaryRecordStats, NoTestEvents) {
  // A package with events but no tests gets no entry, even when it failed. These events carry no
  // Time, and start and finish stay at the zero time.
  Analysed an(R"({"Action":"start","Package":"m/calc"}
{"Action":"fail","Package":"m/calc"}
)");
  data::TestStatsRecord r = GetStatsRecord(an.a, an.record);
  EXPECT_EQ(r.CountTests(), 0);
  EXPECT_EQ(doc(r),
            "{\"packages\":{},\"tags\":null,\"start\":\"0001-01-01T00:00:00Z\",\"finish\":"
            "\"0001-01-01T00:00:00Z\"}\n");
}

}  // namespace
}  // namespace plumet
