// SPDX-License-Identifier: MIT
// Sharding's option faults, and a fake go for a package list longer than one
// command line can hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;
using Strings = std::vector<std::string>;

TEST(ShardOptions, BadValuesAndConflicts) {
  struct Case {
    Strings args;
    std::string message;
  };
  // Plumet logs the message inside quotes and escapes the quotes within it, so the expected text
  // needs a backslash before each, written here as three backslashes and a quote.
  const Case cases[] = {
      {{"-shard", "0/2"}, "shard must be I/N with 1 <= I <= N <= 10000, got \\\"0/2\\\""},
      {{"-shard", "3/2"}, "shard must be I/N with 1 <= I <= N <= 10000, got \\\"3/2\\\""},
      {{"-shard=2"}, "shard must be I/N with 1 <= I <= N <= 10000, got \\\"2\\\""},
      {{"-shard-plan", "x"},
       "shard-plan: the shard count must be a whole number from 1 to 10000, got \\\"x\\\""},
      {{"-shard", "1/2", "-shard-plan", "2"}, "shard and shard-plan cannot be used together"},
      {{"-shard", "1/2", "-i", "x.json"},
       "shard and shard-plan list packages to test; they cannot read -i"},
      {{"-shard-plan", "2", "-backtest-n", "3"},
       "shard and shard-plan cannot be used with the backtest options"},
  };
  TempDir d;
  RunOptions o;
  // An empty directory keeps a .plumet file from elsewhere from adding options to the ones under
  // test.
  o.cwd = d.path();
  for (const Case& c : cases) {
    RunResult r = RunPlumet(c.args, o);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_NE((r.out + r.err).find("level=ERROR msg=\"" + c.message + "\""), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n"
        << r.out << r.err;
  }
}

// A script stands in for go, lists 5000 packages, logs how it was called and makes one go test
// call fail. The log then shows how plumet split the work, and the output shows that the parts
// were joined again.
TEST(ShardFakeGo, FiveThousandPackagesRunInPartsIntoOneAnalysis) {
  TempDir d;
  std::string go =
      d.Write("bin/go", testing::ReadFile(testing::FixtureDir() + "/fakego/manypkgs.sh"));
  // The script must be executable, or the search through PATH would pass over it.
  std::filesystem::permissions(go, std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = d.path();
  const char* path = std::getenv("PATH");
  // The script's directory comes first so that it is found before a real go; the rest of PATH
  // stays for the tools a shell script needs.
  o.env = {{"PATH", d.Path("bin") + ":" + (path ? path : "")},
           {"FAKE_GO_PACKAGES", "5000"},
           {"FAKE_GO_LOG", d.Path("calls.log")},
           {"FAKE_GO_FAIL_ONCE", d.Path("failed-once")}};
  RunResult r = RunPlumet({"-shard", "1/1", "-copy-out", "copy.json", "-run", "TestX", "-tags=t",
                           "./...", "-count", "1"},
                          o);
  // The first part failed, the others still ran; the run fails as a whole.
  EXPECT_EQ(r.status, 1) << r.err;
  // No test failed, although the run did: the status of 1 comes from the go process itself. The
  // 10000 lines are two for each package.
  EXPECT_NE(r.out.find("msg=summary skipped=0 passed=5000 failed=0 goodJSONLines=10000 "),
            std::string::npos)
      << r.out.substr(0, 2000);
  const std::string copy = d.Read("copy.json");
  // The copy must hold the output of all parts, not just that of the last one.
  EXPECT_EQ(std::count(copy.begin(), copy.end(), '\n'), 10000);

  // go list got the tags but neither the run pattern nor the count; every
  // go test stayed well inside the limit on arguments.
  std::istringstream calls(d.Read("calls.log"));
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  // The first word of a log line is the kind of call and the go arguments follow. Searching
  // backwards from position 0 makes this a test of how the line begins.
  EXPECT_EQ(line.rfind("list list -tags=t -e -f ", 0), 0u) << line;
  EXPECT_EQ(line.find("TestX"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" ./...")) << line;
  const long argMax = ::sysconf(_SC_ARG_MAX);
  size_t runs = 0, packages = 0, bytes = 0;
  while (std::getline(calls, line)) {
    std::istringstream f(line);
    std::string word;
    size_t n = 0, b = 0;
    // For a go test call the script logs the kind, the number of packages and the size of the
    // arguments in bytes.
    f >> word >> n >> b;
    EXPECT_EQ(word, "test");
    EXPECT_LE(b, static_cast<size_t>(argMax) / 2) << line;
    runs++;
    packages += n;
    bytes += b;
  }
  EXPECT_EQ(packages, 5000u);
  // Over 2 MB of packages: more than one command line would take.
  EXPECT_GT(bytes, 2u * 1000 * 1000);
  // With at most half the limit in each call, this many are needed at least. For a limit of
  // 2097152 and 2200000 bytes, the division gives 2, so there must be 3 or more parts.
  EXPECT_GE(runs, bytes / (static_cast<size_t>(argMax) / 2) + 1);
  EXPECT_NE(r.out.find("msg=\"shard runs go test in parts\" parts=" + std::to_string(runs)),
            std::string::npos);
  EXPECT_NE(r.out.find("msg=\"subprocess done with err\" err=\"exit status 1\""),
            std::string::npos);
}

TEST(ShardFakeGo, FailedListingEndsTheRun) {
  TempDir d;
  std::string go =
      d.Write("bin/go", testing::ReadFile(testing::FixtureDir() + "/fakego/replay.sh"));
  std::filesystem::permissions(go, std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = d.path();
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", d.Path("bin") + ":" + (path ? path : "")},
           {"FAKE_GO_STDERR", "go: cannot find main module"},
           {"FAKE_GO_EXIT", "1"}};
  RunResult r = RunPlumet({"-shard", "1/2", "-count", "1"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("go: cannot find main module\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("level=ERROR msg=\"shard: could not list the packages, '[go list -e -f "),
            std::string::npos)
      << r.out;
  // No package pattern was given, so the listing falls back to the current directory, and -count
  // is not passed on to it.
  EXPECT_NE(r.out.find(" .]' failed with 1\""), std::string::npos) << r.out;
  // The run has to stop at the failed listing, without starting go test on an unknown set of
  // packages.
  EXPECT_EQ(r.out.find("subprocess done"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plumet
