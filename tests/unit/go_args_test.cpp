// SPDX-License-Identifier: MIT
// The arguments of `go test` as go reads them: patterns against flag values
// and test binary arguments, the flags `go list` needs, and long package
// lists split to fit a command line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "run/go_args.h"
#include "run/go_list.h"

namespace plumet {
namespace {

using Args = std::vector<std::string>;

TEST(GoTestArgs, SplitFindsPatternsAndListFlags) {
  struct Case {
    Args in;
    Args patterns;
    Args listFlags;
    Args withPkgs;  // WithPackages(split, {P1, P2})
  };
  const Case cases[] = {
      {{}, {}, {}, {"P1", "P2"}},
      {{"./..."}, {"./..."}, {}, {"P1", "P2"}},
      // Values of flags that take one are no patterns, in every spelling.
      {{"-run", "TestX", "-count", "2", "-timeout", "5m", "./..."},
       {"./..."},
       {},
       {"-run", "TestX", "-count", "2", "-timeout", "5m", "P1", "P2"}},
      {{"--run", "X", "-test.count", "1", "-test.timeout=5m", "./a", "./b", "-v"},
       {"./a", "./b"},
       {},
       {"--run", "X", "-test.count", "1", "-test.timeout=5m", "P1", "P2", "-v"}},
      // Bool flags take no value: what follows is a pattern.
      {{"-v", "-race", "./x"}, {"./x"}, {"-race"}, {"-v", "-race", "P1", "P2"}},
      // Build flags that change the package set go to go list too.
      {{"-tags", "integ", "-mod=vendor", "-count=1", "./..."},
       {"./..."},
       {"-tags", "integ", "-mod=vendor"},
       {"-tags", "integ", "-mod=vendor", "-count=1", "P1", "P2"}},
      // After the patterns and a flag, a bare argument is the test binary's.
      {{"./a", "-run", "X", "extra", "./b"},
       {"./a"},
       {},
       {"P1", "P2", "-run", "X", "extra", "./b"}},
      // An unknown flag ends the place for patterns; "-args" and "--" end go's flags.
      {{"-custom", "./a"}, {}, {}, {"P1", "P2", "-custom", "./a"}},
      {{"-custom", "val", "-tags=x"}, {}, {"-tags=x"}, {"P1", "P2", "-custom", "val", "-tags=x"}},
      {{"./a", "-args", "-tags", "x", "./b"},
       {"./a"},
       {},
       {"P1", "P2", "-args", "-tags", "x", "./b"}},
      {{"-v", "--", "./a"}, {}, {}, {"P1", "P2", "-v", "--", "./a"}},
      // "-C dir" must stay first.
      {{"-C", "sub", "-count", "1"}, {}, {"-C", "sub"}, {"-C", "sub", "P1", "P2", "-count", "1"}},
      {{"-C=sub", "./..."}, {"./..."}, {"-C=sub"}, {"-C=sub", "P1", "P2"}},
      // A value flag at the very end has nothing to take.
      {{"./a", "-run"}, {"./a"}, {}, {"P1", "P2", "-run"}},
      // "-test." applies to test binary flags only; "---x" and "-" are no flags.
      {{"-test.tags", "x"}, {}, {}, {"P1", "P2", "-test.tags", "x"}},
      {{"---x", "-"}, {"---x", "-"}, {}, {"P1", "P2"}},
  };
  const Args pkgs{"P1", "P2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    GoTestArgSplit s = SplitGoTestArgs(c.in);
    EXPECT_EQ(s.patterns, c.patterns);
    EXPECT_EQ(s.listFlags, c.listFlags);
    EXPECT_EQ(WithPackages(s, pkgs), c.withPkgs);
  }
}

TEST(GoTestArgs, ListArgs) {
  const std::string tmpl = "{{if or .TestGoFiles .XTestGoFiles .Error}}{{.ImportPath}}{{end}}";
  EXPECT_EQ(goListArgs(SplitGoTestArgs(Args{"-run", "X", "-race", "-tags=a,b", "./...", "./c"})),
            (Args{"list", "-race", "-tags=a,b", "-e", "-f", tmpl, "./...", "./c"}));
  EXPECT_EQ(goListArgs(SplitGoTestArgs(Args{"-C", "d", "-count", "1"})),
            (Args{"list", "-C", "d", "-e", "-f", tmpl, "."}));
}

TEST(GoTestArgs, TableNamesEachFlagOnce) {
  std::set<std::string_view> names;
  for (const GoTestFlag& f : GoTestFlags()) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
  }
  for (std::string_view f : {"-run", "--count=3", "-test.timeout", "-tags", "-v"}) {
    EXPECT_NE(FindGoTestFlag(f), nullptr) << f;
  }
  EXPECT_EQ(FindGoTestFlag("-nosuch"), nullptr);
  EXPECT_EQ(FindGoTestFlag("./..."), nullptr);
}

TEST(GoTestArgs, ChunksKeepOrderAndStayInBudget) {
  // 5,000 packages of about 60 bytes: every one once, in order, no run over
  // the budget.
  Args pkgs;
  for (int i = 0; i < 5000; i++)
    pkgs.push_back("example.com/some/long/module/path/pkg" + std::to_string(i));
  const size_t budget = 64 * 1024;
  auto chunks = ChunkArgs(pkgs, budget);
  ASSERT_GT(chunks.size(), 1u);
  Args joined;
  for (const Args& c : chunks) {
    size_t bytes = 0;
    for (const std::string& p : c) bytes += ArgBytes(p);
    EXPECT_LE(bytes, budget);
    EXPECT_FALSE(c.empty());
    joined.insert(joined.end(), c.begin(), c.end());
  }
  EXPECT_EQ(joined, pkgs);

  // One run when everything fits; an item over the budget stands alone.
  EXPECT_EQ(ChunkArgs(pkgs, 1 << 30).size(), 1u);
  EXPECT_EQ(ChunkArgs(Args{"a", std::string(100, 'b'), "c"}, 20),
            (std::vector<Args>{{"a"}, {std::string(100, 'b')}, {"c"}}));
  EXPECT_TRUE(ChunkArgs(Args{}, 10).empty());
}

TEST(GoTestArgs, BudgetLeavesRoomForTheRest) {
  const size_t small = PackageArgBudget(Args{"go", "test", "-json"});
  EXPECT_GT(small, 16u * 1024);
  // The fixed arguments count against it.
  EXPECT_EQ(PackageArgBudget(Args{"go", "test", "-json", std::string(1000, 'x')}),
            small - ArgBytes(std::string(1000, 'x')));
}

}  // namespace
}  // namespace plumet
