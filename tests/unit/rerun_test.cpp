// SPDX-License-Identifier: MIT
// Reruns of failed tests: the -run patterns that select exactly them, the
// `go test` command lines that run them again, and the reading of a
// package's test list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/rerun_args.h"
#include "run/run_pattern.h"

namespace plumet {
namespace {

using Args = std::vector<std::string>;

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
  EXPECT_EQ(QuoteRegexp(R"(\.+*?()|[]{}^$ #/-)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$ #/-)");
}

TEST(RunPattern, JoinsTestsAsAlternatives) {
  const Args names{"TestA", "TestB/x|y", "TestC/[a]/b"};
  EXPECT_EQ(RunPatternFor(names), R"(^TestA$|^TestB$/^x\|y$|^TestC$/^\[a\]$/^b$)");
}

TEST(RerunArgs, KeepsTheUsersArgumentsButRunAndCount) {
  struct Case {
    Args in;
    Args out;
  };
  const std::string run = "-run=^TestA$|^TestB$/^x$";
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
  EXPECT_EQ(TestListArgs(Args{"-v", "./..."}, "P"), (Args{"test", "-vet=off", "-list=.", "P"}));
  EXPECT_EQ(
      TestListArgs(Args{"-C", "d", "-tags", "t", "-run", "TestA|TestB", "-race", "./..."}, "P"),
      (Args{"test", "-C", "d", "-tags", "t", "-race", "-vet=off", "-list=TestA|TestB", "P"}));
  EXPECT_EQ(UserRunPattern(Args{"-run=A", "./...", "-run", "B"}), "B");
  EXPECT_EQ(UserRunPattern(Args{"./...", "-args", "-run", "B"}), "");
}

TEST(RerunArgs, ReadsTheTestList) {
  EXPECT_EQ(ParseTestList("TestA\nTestB\r\nExampleC\nFuzzD\nBenchmarkE\n"
                          "ok  \texample.com/x\t0.010s\n\nsome output\n"),
            (Args{"TestA", "TestB", "ExampleC", "FuzzD"}));
  EXPECT_EQ(ParseTestList(""), Args{});
}

}  // namespace
}  // namespace plumet
