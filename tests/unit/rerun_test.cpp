// SPDX-License-Identifier: MIT
// Reruns of failed tests: the -run patterns that select exactly them, the
// `go test` command lines that run them again, and the reading of a
// package's test list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/rerun_plan.h"
#include "run/rerun_args.h"
#include "run/run_pattern.h"
#include "summary/ci_model.h"
#include "summary/reruns.h"
#include "support/analysed.h"

namespace plumet {
namespace {

using Args = std::vector<std::string>;

// Checks each step of repeating failed tests, from quoting a name up to the final counts.
// TestRunPattern turns one name into a pattern, RunPatternFor joins several, and RerunArgs places
// the result in the user's command line. The plan test follows one failing run through two
// repeats: PlanFirstRerun picks the tests, PlanNextRerun narrows the plan after each repeat, and
// Reruns with ApplyReruns merges the tries into the CiRun. Each slash-separated level has its own
// ^ and $, so TestA cannot also select TestAB.
TEST(RunPattern, QuotesAndAnchorsEachLevel) {
  struct Case {
    std::string name;
    std::string pattern;
  };
  const Case cases[] = {
      {"TestA", "^TestA$"},
      {"TestA/sub", "^TestA$/^sub$"},
      // Go has already written the space as "_".
      {"TestA/sub[1]_x", R"(^TestA$/^sub\[1\]_x$)"},
      {R"(TestA/(x)+*?|^$.{}\)", R"(^TestA$/^\(x\)\+\*\?\|\^\$\.\{\}\\$)"},
      // "#" is no special character; "#01" is how go names a repeated name.
      {"TestA/dup#01", "^TestA$/^dup#01$"},
      // A subtest named "a/b" is matched as two elements, as go splits names.
      {"TestA/a/b", "^TestA$/^a$/^b$"},
      {"TestA/", "^TestA$/^$"},
      {"Test\xC3\xA9/\xE2\x9C\x93", "^Test\xC3\xA9$/^\xE2\x9C\x93$"},
  };
  for (const Case& c : cases) EXPECT_EQ(TestRunPattern(c.name), c.pattern) << c.name;
  // The slash, space, # and - come back unquoted; splitting a name at its slashes is left to
  // TestRunPattern.
  EXPECT_EQ(QuoteRegexp(R"(\.+*?()|[]{}^$ #/-)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$ #/-)");
}

TEST(RunPattern, JoinsTestsAsAlternatives) {
  const Args names{"TestA", "TestB/x|y", "TestC/[a]/b"};
  // A bar inside a name is quoted, so the bare bars can only separate whole test paths.
  EXPECT_EQ(RunPatternFor(names), R"(^TestA$|^TestB$/^x\|y$|^TestC$/^\[a\]$/^b$)");
}

TEST(RerunArgs, KeepsTheUsersArgumentsButRunAndCount) {
  struct Case {
    Args in;
    Args out;
  };
  const std::string run = "-run=^TestA$|^TestB$/^x$";
  // The user's packages give way to the single P, with -count=1 and the new pattern right behind
  // it, and flags on either side keep their place. The old -run and -count go in every spelling,
  // together with a value given as a separate argument. -count=1 is there because go could
  // otherwise answer from its test cache.
  const Case cases[] = {
      {{}, {"P", "-count=1", run}},
      {{"./..."}, {"P", "-count=1", run}},
      {{"-run", "TestX", "-count", "3", "-timeout", "5s", "./...", "-v"},
       {"-timeout", "5s", "P", "-count=1", run, "-v"}},
      {{"--run=X", "-test.count=2", "-race", "./a", "./b", "-failfast"},
       {"-race", "P", "-count=1", run, "-failfast"}},
      // "-C dir" stays first; what follows -args is the test binary's.
      {{"-C", "sub", "-tags", "x", "./...", "-args", "-run", "keep"},
       {"-C", "sub", "-tags", "x", "P", "-count=1", run, "-args", "-run", "keep"}},
      {{"-C", "sub"}, {"-C", "sub", "P", "-count=1", run}},
      // Flags after the packages, -run among them.
      {{"./x", "-count=5", "-run", "Y", "-short"}, {"P", "-count=1", run, "-short"}},
  };
  const Args tests{"TestA", "TestB/x"};
  for (const Case& c : cases) {
    EXPECT_EQ(RerunArgs(c.in, "P", tests), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(RerunArgs, ListsWithTheUsersRunAndPackageFlags) {
  // Without a -run from the user the list pattern is ".", which matches every name. -v is dropped.
  EXPECT_EQ(TestListArgs(Args{"-v", "./..."}, "P"), (Args{"test", "-vet=off", "-list=.", "P"}));
  // The user's -run pattern becomes the -list pattern, so the list is limited to what the user
  // selected. -tags and -race stay, as they affect which files are built, and -C stays directly
  // after "test".
  EXPECT_EQ(
      TestListArgs(Args{"-C", "d", "-tags", "t", "-run", "TestA|TestB", "-race", "./..."}, "P"),
      (Args{"test", "-C", "d", "-tags", "t", "-race", "-vet=off", "-list=TestA|TestB", "P"}));
  // The last -run wins, as with go's own flags, and one behind -args does not count.
  EXPECT_EQ(UserRunPattern(Args{"-run=A", "./...", "-run", "B"}), "B");
  EXPECT_EQ(UserRunPattern(Args{"./...", "-args", "-run", "B"}), "");
}

TEST(RerunArgs, ReadsTheTestList) {
  // Benchmarks, the closing "ok" line and loose output are not taken as tests, and a carriage
  // return before the newline is stripped.
  EXPECT_EQ(ParseTestList("TestA\nTestB\r\nExampleC\nFuzzD\nBenchmarkE\n"
                          "ok  \texample.com/x\t0.010s\n\nsome output\n"),
            (Args{"TestA", "TestB", "ExampleC", "FuzzD"}));
  EXPECT_EQ(ParseTestList(""), Args{});
}

using testing::Analysed;
using testing::EventLine;

constexpr std::string_view kT = "2024-01-02T03:04:05Z";

// A test that started and ended. One that never ended is written as a bare run event instead, as
// for TestD below.
std::string result(std::string_view action, std::string_view pkg, std::string_view test) {
  return EventLine(kT, "run", pkg, test) + EventLine(kT, action, pkg, test);
}

TEST(RerunPlan, FailedLeavesRerunUntilTheyPassAndFlakyTestsAreCounted) {
  // p: a failed test, a failed subtest under its failed parent, tests that
  // passed. q: its binary died in TestD. r: did not build.
  const Analysed first(result("pass", "p", "TestA") + result("fail", "p", "TestB") +
                       EventLine(kT, "run", "p", "TestC") + result("fail", "p", "TestC/x") +
                       result("pass", "p", "TestC/y") + EventLine(kT, "fail", "p", "TestC") +
                       EventLine(kT, "output", "p", "", "FAIL\\n") +
                       EventLine(kT, "fail", "p", "") + EventLine(kT, "run", "q", "TestD") +
                       EventLine(kT, "fail", "q", "") + "FAIL\tr [build failed]\n");
  CiRun run = BuildCiRun(first.a);
  RerunPlan plan = PlanFirstRerun(first.a, run);
  ASSERT_EQ(plan.packages.size(), 2u);
  EXPECT_EQ(plan.packages[0].name, "p");
  // TestC failed only as the parent of TestC/x, so the subtest alone is planned.
  EXPECT_EQ(plan.packages[0].tests, (Args{"TestB", "TestC/x"}));
  EXPECT_FALSE(plan.packages[0].crashed);
  EXPECT_EQ(plan.packages[1].tests, (Args{"TestD"}));
  // TestD has a run event and no end, which marks the package as crashed.
  EXPECT_TRUE(plan.packages[1].crashed);
  // TestB, TestC/x and TestD. Package r has no test to name, so it is kept apart as a
  // whole-package failure.
  EXPECT_EQ(plan.failures, 3u);
  ASSERT_EQ(plan.wholePackageFailures.size(), 1u);
  EXPECT_EQ(plan.wholePackageFailures[0].name, "r");
  EXPECT_EQ(plan.wholePackageFailures[0].reason, "build failed");
  // The crash kept TestE from starting, so the events do not mention it and only the test list can
  // supply it. TestD is in that list too and is not added twice.
  AddNeverStarted(plan.packages[1], first.a, Args{"TestD", "TestE"});
  EXPECT_EQ(plan.packages[1].tests, (Args{"TestD", "TestE"}));

  const Analysed second(result("pass", "p", "TestB") + EventLine(kT, "run", "p", "TestC") +
                        result("fail", "p", "TestC/x") + EventLine(kT, "fail", "p", "TestC") +
                        EventLine(kT, "fail", "p", "") + result("pass", "q", "TestD") +
                        result("pass", "q", "TestE") + EventLine(kT, "pass", "q", ""));
  plan = PlanNextRerun(plan, second.a);
  // Everything in q passed, so the package leaves the plan; p keeps just the subtest that failed
  // again.
  ASSERT_EQ(plan.packages.size(), 1u);
  EXPECT_EQ(plan.packages[0].tests, (Args{"TestC/x"}));
  EXPECT_EQ(plan.failures, 1u);

  const Analysed third(EventLine(kT, "run", "p", "TestC") + result("pass", "p", "TestC/x") +
                       EventLine(kT, "pass", "p", "TestC") + EventLine(kT, "pass", "p", ""));
  EXPECT_TRUE(PlanNextRerun(plan, third.a).Empty());

  // The analyses are passed in the order of the tries, with the first run in front.
  const Reruns reruns({&first.a, &second.a, &third.a});
  std::vector<std::string> seen;
  for (const RerunTest& t : reruns.Tests()) {
    seen.push_back(t.package + " " + t.name + (t.Flaky() ? " flaky " : " ") +
                   std::to_string(t.FailedTries()) + "/" + std::to_string(t.tries.size()));
  }
  // The numbers are failed tries over all tries. TestC was not planned itself but ran with its
  // subtest, so it has three tries as well. TestD's unfinished first try counts as failed. TestE
  // never failed and is not flaky, and TestA and TestC/y are absent because they were not run
  // again.
  EXPECT_EQ(seen, (Args{"p TestB flaky 1/2", "p TestC flaky 2/3", "p TestC/x flaky 2/3",
                        "q TestD flaky 1/2", "q TestE 0/1"}));
  EXPECT_EQ(reruns.NumFlaky(), 4u);
  EXPECT_EQ(reruns.NumFinalFailures(), 0u);
  // TestE has no try in the first run, so it counts as added by the reruns.
  ASSERT_EQ(reruns.AddedIn("q").size(), 1u);
  EXPECT_EQ(reruns.AddedIn("q")[0]->name, "TestE");

  ApplyReruns(run, first.a, reruns);
  // Five tests in p and two in q. The four flaky ones are included here and also counted
  // separately.
  EXPECT_EQ(run.passed, 7u);
  EXPECT_EQ(run.failed + run.unfinished, 0u);
  EXPECT_EQ(run.flaky, 4u);
  EXPECT_EQ(run.failures, 0u);
  EXPECT_EQ(run.errors, 1u);  // r's build
  EXPECT_EQ(run.cases, 8u);   // 5 in p, 2 in q, r's build failure
}

}  // namespace
}  // namespace plumet
