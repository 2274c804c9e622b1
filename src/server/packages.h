// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// Packages as the views show them: a run's packages with the ones that failed
// as a whole, and a package's history over the commits, where a build break
// shows at the commit it happened.
namespace plumet::server {

// One package in one run, or summed over the runs of a commit.
struct PackageRun {
  std::string package;
  int64_t pass = 0, fail = 0, skip = 0, other = 0;
  int64_t durationUs = 0;  // the sum of its top-level tests' times
  // Why the package failed as a whole (build failed, setup failed, package
  // failed, test unfinished); empty when it did not.
  std::string failure;
};

// The packages of `run` in import path order: those with results (`names`
// maps test ids to tests) and those its tags say failed as a whole. Without
// tags, a package with an unfinished test and no failed one failed as a whole
// too ("test unfinished": a timeout or a crash).
std::vector<PackageRun> PackagesOfRun(const RunRow& run, const std::vector<ResultRow>& results,
                                      const std::unordered_map<int64_t, TestRow>& names);

// A package on one commit point: its tests' results summed over the point's
// runs that had it, the median of its time over them, and the distinct
// reasons it failed as a whole.
struct PackageEntry {
  const CommitPoint* point;
  PackageRun sum;
  int runs = 0;
  bool brokeHere = false;  // failed as a whole here and not at the entry before it
};

// "broken" (failed as a whole), "fail", "pass", "skip" or "none".
const char* PackageOutcomeText(const PackageEntry& e);

struct PackageHistory {
  std::string package;
  std::vector<TestRow> tests;         // its tests, by name
  std::vector<CommitPoint> points;    // oldest first
  std::vector<PackageEntry> entries;  // one per point with the package, oldest first
  // The current streak of whole-package failures: where it began and the
  // last entry before it that did not fail as a whole (entries indexes).
  std::optional<size_t> firstBroken;
  std::optional<size_t> lastWhole;
};

// The history of `package` over the newest `limit` commits that `f` lets through.
Result<PackageHistory> BuildPackageHistory(Store& st, int64_t projectId, const std::string& package,
                                           const RunFilter& f, int limit);

}  // namespace plumet::server
