// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// A test's history over the commits: its outcome and time per commit, the
// commit its current failure streak began at and where it got slower.
namespace plumet::server {

struct HistoryEntry {
  const CommitPoint* point;
  Outcome outcome = Outcome::none;
  int64_t medianUs = 0;
  int runs = 0;  // runs at this point that had the test
};

struct ChangePoint {
  size_t index = 0;  // into the history, oldest first: the first commit at the new level
  int64_t beforeUs = 0;
  int64_t afterUs = 0;
  bool backtest = false;  // found among the backtests (else among the live runs)
};

struct TestHistory {
  TestRow test;
  std::vector<CommitPoint> points;    // oldest first
  std::vector<HistoryEntry> entries;  // one per point with the test, oldest first
  // The current failure streak: its first failing commit and the last pass
  // before it (entries indexes); nullopt when the newest outcome is not a failure.
  std::optional<size_t> firstFail;
  std::optional<size_t> lastPass;
  std::vector<ChangePoint> slowdowns;  // oldest first
  // Why the test's package failed as a whole at the newest commit, as its
  // runs' tags say (a build break leaves the test without a result there);
  // empty when it did not.
  std::string packageFailure;
};

// Judging duration change points: the median of `window` commits after a
// point against the `window` before; a rise counts when it is at least
// `share` of the earlier median and at least `minUs`.
struct ChangeRule {
  int window = 5;
  double share = 0.25;
  int64_t minUs = 10000;
};

// The history of `test` over the newest `limit` commits that `f` lets
// through. Change points are looked for among the live runs and among the
// backtests apart: backtests often ran on another machine, and a step between
// the two is no change of the code.
Result<TestHistory> BuildTestHistory(Store& st, int64_t projectId, const TestRow& test,
                                     const RunFilter& f, int limit, const ChangeRule& rule = {});
std::vector<ChangePoint> FindChangePoints(const std::vector<int64_t>& mediansUs,
                                          const ChangeRule& rule);

}  // namespace plumet::server
