// SPDX-License-Identifier: MIT
// The CI view of an analysis and the JUnit XML made from it.
#include <gtest/gtest.h>

#include <string>

#include "summary/ci_model.h"
#include "summary/junit.h"
#include "support/analysed.h"
#include "support/ci_stream.h"

namespace plumet {
namespace {

// An analysis is turned into a CiRun with one entry per package, and that view is then written as
// JUnit XML. BuildCiRun sorts out test outcomes and package problems, CiTestOf looks up a test of
// the run in the analysis, so the two must be passed together, and WriteJUnit needs both as well.
// CappedText bounds long failure output, and AppendXMLText makes any bytes fit for XML. In the
// shared stream the 7 cases are four tests plus one case for each of the three package problems;
// the unfinished test and the failed package count as failures, the two failed builds as errors.
TEST(CiModel, OutcomesTimesAndPackageProblems) {
  testing::CiStream s;
  const CiRun& run = s.run;
  ASSERT_EQ(run.packages.size(), 6u);
  const char* const names[] = {"example.com/m/a", "example.com/m/b", "example.com/m/c",
                               "example.com/m/d", "example.com/m/e", "example.com/m/n"};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(run.packages[i].name, names[i]);

  const CiPackage& a = run.packages[0];
  EXPECT_EQ(a.passed, 1u);
  EXPECT_EQ(a.failed, 1u);
  EXPECT_EQ(a.skipped, 1u);
  EXPECT_EQ(a.problem, CiProblem::None);
  ASSERT_EQ(a.tests.size(), 3u);
  // Go's own time, not the 0.81 s the timestamps span while it was paused.
  EXPECT_DOUBLE_EQ(CiTestOf(s.r.a, a.tests[0]).seconds, 0.25);
  EXPECT_EQ(a.elapsed, 1.2);

  const CiPackage& b = run.packages[1];
  ASSERT_EQ(b.tests.size(), 1u);
  EXPECT_EQ(CiTestOf(s.r.a, b.tests[0]).outcome, Outcome::Unfinished);
  CappedText cap(1000, 1000);
  AppendFailureText(s.r.a, b, CiTestOf(s.r.a, b.tests[0]), cap);
  EXPECT_EQ(cap.Finish(),
            "=== RUN   TestHang\npanic: test timed out after 1s\nFAIL\texample.com/m/b\t1.0s\n");

  EXPECT_EQ(run.packages[2].problem, CiProblem::BuildFailed);
  EXPECT_EQ(run.packages[2].problemText,
            "# example.com/m/c [example.com/m/c.test]\nc/c_test.go:5:2: undefined: x\n");
  EXPECT_EQ(run.packages[3].problem, CiProblem::PackageFailed);
  EXPECT_EQ(run.packages[3].problemText, "setup broke\nFAIL\texample.com/m/d\t0.01s\n");
  EXPECT_EQ(run.packages[4].problem, CiProblem::BuildFailed);
  EXPECT_EQ(run.packages[4].problemText, "# example.com/m/e\ne/e.go:1:1: syntax error\n");
  EXPECT_EQ(ProblemCaseName(run.packages[4]), "e [build failed]");
  EXPECT_EQ(run.packages[5].Cases(), 0u);

  EXPECT_EQ(run.passed, 1u);
  EXPECT_EQ(run.failed, 1u);
  EXPECT_EQ(run.skipped, 1u);
  EXPECT_EQ(run.unfinished, 1u);
  EXPECT_EQ(run.cases, 7u);
  EXPECT_EQ(run.failures, 3u);
  EXPECT_EQ(run.errors, 2u);
}

TEST(CiModel, SetupFailureAndUnclaimedBuildOutput) {
  // A dependency that is no package of the run fails to build: its block
  // goes to the package whose test build it broke.
  testing::Analysed r("FAIL\texample.com/u [build failed]\nFAIL\texample.com/s [setup failed]\n");
  // The blocks must be in place before BuildCiRun, which reads them from the analysis.
  r.a.StderrBuildBlocks = {{"example.com/dep", "# example.com/dep\ndep.go:1:1: bad\n"}};
  CiRun run = BuildCiRun(r.a);
  ASSERT_EQ(run.packages.size(), 2u);
  // Packages are ordered by name, so s comes first although its line came second. Setup and build
  // failures both count as errors, which gives 2.
  EXPECT_EQ(run.packages[0].problem, CiProblem::SetupFailed);
  EXPECT_EQ(run.packages[1].problem, CiProblem::BuildFailed);
  EXPECT_EQ(run.packages[1].problemText, "# example.com/dep\ndep.go:1:1: bad\n");
  EXPECT_EQ(run.errors, 2u);
}

TEST(CiModel, ATestThatFailsInALaterRunFailed) {
  // -count=2: the first run passes, the second fails.
  using testing::EventLine;
  testing::Analysed r(EventLine("", "run", "p", "TestFlaky") +
                      EventLine("", "pass", "p", "TestFlaky") +
                      EventLine("", "run", "p", "TestFlaky") +
                      EventLine("", "fail", "p", "TestFlaky") + EventLine("", "fail", "p", ""));
  CiRun run = BuildCiRun(r.a);
  ASSERT_EQ(run.packages.size(), 1u);
  EXPECT_EQ(run.packages[0].failed, 1u);
  // The failed package event adds no problem of its own here, because a failed test already
  // accounts for it. Otherwise the same failure would be reported twice.
  EXPECT_EQ(run.packages[0].problem, CiProblem::None);
  EXPECT_EQ(CiTestOf(r.a, run.packages[0].tests[0]).outcome, Outcome::Fail);
  EXPECT_EQ(r.a.FirstResult(run.packages[0].tests[0]), Outcome::Pass);  // the record's rule stays
}

TEST(CiModel, BuildEventsAloneMakeAFailedPackage) {
  // A failed build with no package event (a cut stream), and build output
  // of a build that succeeded (a C compiler's warning).
  testing::Analysed r(
      R"({"ImportPath":"example.com/w","Action":"build-output","Output":"# example.com/w\n"}
{"ImportPath":"example.com/w","Action":"build-output","Output":"warning: cgo\n"}
{"ImportPath":"example.com/x [example.com/x.test]","Action":"build-output","Output":"# example.com/x [example.com/x.test]\n"}
{"ImportPath":"example.com/x [example.com/x.test]","Action":"build-output","Output":"x_test.go:1:1: bad\n"}
{"ImportPath":"example.com/x [example.com/x.test]","Action":"build-fail"}
)");
  CiRun run = BuildCiRun(r.a);
  // Build output alone makes no package, so w is absent; it takes the build-fail event to add x.
  // The name is the import path without the bracketed test suffix, while the output keeps it.
  ASSERT_EQ(run.packages.size(), 1u);
  EXPECT_EQ(run.packages[0].name, "example.com/x");
  EXPECT_EQ(run.packages[0].problem, CiProblem::BuildFailed);
  EXPECT_EQ(run.packages[0].problemText,
            "# example.com/x [example.com/x.test]\nx_test.go:1:1: bad\n");
}

TEST(CappedText, KeepsHeadAndTailAndSaysWhatItLeftOut) {
  // Eight bytes fill head and tail exactly, so nothing is dropped and no marker appears.
  CappedText whole(4, 4);
  whole.Append("abcd");
  whole.Append("efgh");
  EXPECT_EQ(whole.Finish(), "abcdefgh");

  CappedText cut(4, 4);
  // Adding one byte at a time makes the tail move on with each call: 0 to 3 stay as the head, the
  // last four bytes are 6 to 9, and 4 and 5 are left out.
  for (char c : std::string("0123456789")) cut.Append(std::string(1, c));
  EXPECT_EQ(cut.Finish(), "0123\n[... 2 bytes left out ...]\n6789");

  // "é" is two bytes: neither end keeps half of one.
  CappedText utf(3, 2);
  // Of these 14 bytes the head limit of 3 would end inside the first é and the tail limit of 2
  // would start inside the second. Both ends shrink to whole characters, ab and z, so 11 bytes are
  // left out instead of 9.
  utf.Append("ab\xC3\xA9-------\xC3\xA9z");
  EXPECT_EQ(utf.Finish(), "ab\n[... 11 bytes left out ...]\nz");

  CappedText big(16 * 1024, 48 * 1024);
  const std::string line(1000, 'x');
  for (int i = 0; i < 1500; i++) big.Append(line + "\n");
  const std::string out = big.Finish();
  EXPECT_LT(out.size(), 65 * 1024u);
  // 1500 lines of 1001 bytes make 1,501,500; less the 65,536 kept at both ends, 1,435,964 remain.
  // The marker comes on top of the kept bytes, hence the slightly higher size bound above.
  EXPECT_NE(out.find("[... 1435964 bytes left out ...]"), std::string::npos);
}

TEST(JUnitXML, EscapesForXML10) {
  struct Case {
    std::string in;
    std::string content;
    std::string attribute;
  };
  // Tab and LF stay as they are in content but become references in attributes, where an XML
  // parser would turn them into spaces. CR is a reference in both, since parsers normalise line
  // ends. Characters that XML 1.0 forbids even as references, and each byte of broken UTF-8,
  // become U+FFFD. The string with the NUL needs its length of 17, or it would end at the NUL.
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;", "a&lt;b&gt;&amp;&quot;c&quot;"},
      {"end ]]> here", "end ]]&gt; here", "end ]]&gt; here"},
      {"tab\tline\nret\r", "tab\tline\nret&#13;", "tab&#9;line&#10;ret&#13;"},
      {std::string("nul\0bel\a esc\x1b[31m", 17), "nul\uFFFDbel\uFFFD esc\uFFFD[31m",
       "nul\uFFFDbel\uFFFD esc\uFFFD[31m"},
      {"bad \xff\xfe utf8 \xC3", "bad \uFFFD\uFFFD utf8 \uFFFD", "bad \uFFFD\uFFFD utf8 \uFFFD"},
      {"non-char \xEF\xBF\xBE \xEF\xBF\xBF", "non-char \uFFFD \uFFFD", "non-char \uFFFD \uFFFD"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80 \x7f", "caf\xC3\xA9 \xF0\x9F\x9A\x80 \x7f",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80 \x7f"},
  };
  for (const Case& c : cases) {
    std::string content, attr;
    AppendXMLText(content, c.in, XMLPlace::Content);
    AppendXMLText(attr, c.in, XMLPlace::Attribute);
    EXPECT_EQ(content, c.content) << c.in;
    EXPECT_EQ(attr, c.attribute) << c.in;
  }
}

TEST(JUnitXML, SuitesCasesAndResults) {
  testing::CiStream s;
  StringWriter w;
  ASSERT_TRUE(WriteJUnit(s.r.a, s.run, w));
  const std::string& x = w.str();
  // Each part is searched for on its own, so the order of the suites is not checked, only the text
  // within a part. A package without tests still gets its suite with zero counts, and a package
  // problem appears as a test case with a time of 0.
  const char* const want[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites tests=\"7\" failures=\"3\" errors=\"2\" skipped=\"1\" time=\"2.000\">\n",
      "  <testsuite name=\"example.com/m/a\" tests=\"3\" failures=\"1\" errors=\"0\" "
      "skipped=\"1\" time=\"1.200\" timestamp=\"2024-03-01T10:00:00+01:00\">\n",
      "    <testcase classname=\"example.com/m/a\" name=\"TestPass\" time=\"0.250\"/>\n",
      "    <testcase classname=\"example.com/m/a\" name=\"TestFail\" time=\"0.500\">\n"
      "      <failure message=\"Failed\">=== RUN   TestFail\n    a_test.go:12: got 1 &lt;want "
      "2&gt;\n--- FAIL: TestFail (0.50s)\n</failure>\n    </testcase>\n",
      "      <skipped message=\"a_test.go:20: needs a database\"/>\n",
      "      <failure message=\"Unfinished\">=== RUN   TestHang\npanic: test timed out after "
      "1s\nFAIL\texample.com/m/b\t1.0s\n</failure>\n",
      "    <testcase classname=\"example.com/m/c\" name=\"c [build failed]\" time=\"0.000\">\n"
      "      <error message=\"Build failed\"># example.com/m/c [example.com/m/c.test]\n"
      "c/c_test.go:5:2: undefined: x\n</error>\n",
      "    <testcase classname=\"example.com/m/d\" name=\"d [package failed]\" time=\"0.000\">\n"
      "      <failure message=\"Package failed\">setup broke\n",
      "  <testsuite name=\"example.com/m/n\" tests=\"0\" failures=\"0\" errors=\"0\" "
      "skipped=\"0\" time=\"0.001\"",
      "  </testsuite>\n</testsuites>\n",
  };
  for (const char* part : want) EXPECT_NE(x.find(part), std::string::npos) << part << "\n" << x;
  // Passing tests carry no output.
  EXPECT_EQ(x.find("in TestPass"), std::string::npos);
}

}  // namespace
}  // namespace plumet
