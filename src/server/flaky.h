// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// Flaky tests: those that passed and failed on one commit, and those whose
// result keeps flipping from commit to commit.
namespace plumet::server {

struct FlakyTest {
  TestRow test;
  int sameCommit = 0;  // commits of a clean tree where it passed and failed
  int flips = 0;       // changes between pass and fail over consecutive commits
  int observed = 0;    // commits with a pass or fail of it, counted per conditions
  double flipRate = 0;
  std::vector<std::string> commits;  // evidence: commits with both outcomes
  std::vector<int64_t> runs;         // evidence: runs where it failed on those commits
};

// The flaky tests over the newest `commits` commits that `f` lets through.
// Results are compared only between runs under the same conditions (see
// ConditionsKey): a test that fails on one Go version or platform and passes
// on another, or fails in a backtest of a commit that passed live, differs by
// its conditions and is not flaky for that.
Result<std::vector<FlakyTest>> FindFlaky(Store& st, int64_t projectId, const RunFilter& f,
                                         int commits);

}  // namespace plumet::server
