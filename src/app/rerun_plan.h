// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "run/analysis.h"
#include "summary/ci_model.h"

// Which tests of which package run again on each rerun attempt.
namespace plumet {

// The tests one package runs again on one attempt.
struct RerunPackage {
  std::string name;
  // Full test names, each a -run target: a failed subtest alone, a failed
  // test without failed subtests as a whole.
  std::vector<std::string> tests;
  // Its test binary died (a panic, a timeout, os.Exit): the tests that never
  // started are to be added to `tests` from the package's test list.
  bool crashed = false;
};

// The tests of one attempt.
struct RerunPlan {
  std::vector<RerunPackage> packages;  // by name
  // The failed and unfinished tests among the targets (the tests that
  // never started are not counted).
  size_t failures = 0;
  // Packages that failed as a whole (no build, no setup, TestMain or os.Exit
  // outside a test): never run again, they stay failures.
  struct WholePackage {
    std::string name;
    std::string reason;  // "build failed", "package failed", ...
  };
  std::vector<WholePackage> wholePackageFailures;

  bool Empty() const { return packages.empty(); }
  size_t NumTests() const;
};

// The first attempt after the run `a` (whose CI view is `run`): in each
// package with failed or unfinished tests, the failed or unfinished tests
// that have no failed or unfinished subtest, and the subtests that do.
RerunPlan PlanFirstRerun(const TestAnalysis& a, const CiRun& run);

// Adds to `p` the tests of `listed` (the package's top-level tests) that
// never started in `a`.
void AddNeverStarted(RerunPackage& p, const TestAnalysis& a, std::span<const std::string> listed);

// The next attempt after `prev` ran as `attempt`: the targets of `prev` that
// did not pass or skip there (they failed, were cut short or never started).
RerunPlan PlanNextRerun(const RerunPlan& prev, const TestAnalysis& attempt);

}  // namespace plumet
