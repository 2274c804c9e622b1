// SPDX-License-Identifier: MIT
#include "app/rerun_plan.h"

#include <algorithm>
#include <string_view>

namespace plumet {

namespace {

bool failing(Outcome o) {
  // A test that was cut short has no result to rely on, so it runs again like a failed one.
  return o == Outcome::Fail || o == Outcome::Unfinished;
}

// Whether the package's test binary ended without its closing "FAIL" line:
// it died in a test (a panic or a timeout ends the process) instead of
// reporting its failed tests.
bool binaryDied(const TestAnalysis& a, const CiPackage& p) {
  if (p.unfinished > 0) return true;
  // The line must match exactly. A package with no such output at all also counts as died, since
  // none_of is true for an empty range.
  return std::none_of(p.outputs.begin(), p.outputs.end(),
                      [&](uint32_t i) { return a.OtherEventOutput(i) == "FAIL\n"; });
}

}  // namespace

size_t RerunPlan::NumTests() const {
  size_t n = 0;
  for (const RerunPackage& p : packages) n += p.tests.size();
  return n;
}

RerunPlan PlanFirstRerun(const TestAnalysis& a, const CiRun& run) {
  RerunPlan plan;
  for (const CiPackage& p : run.packages) {
    if (p.problem != CiProblem::None) {
      plan.wholePackageFailures.push_back({std::string(p.name), p.problemReason});
      continue;
    }
    if (p.failed + p.unfinished == 0) continue;
    std::vector<std::string_view> failed;
    for (TestId id : p.tests) {
      if (failing(CiTestOf(a, id).outcome)) failed.push_back(a.TestName(id));
    }
    RerunPackage rp{std::string(p.name), {}, binaryDied(a, p)};
    for (std::string_view name : failed) {
      // A parent whose subtest failed runs again for that subtest only.
      const bool hasFailedChild =
          std::any_of(failed.begin(), failed.end(), [&](std::string_view o) {
            // With TestA, TestA/x and TestAB failed, TestA is dropped for TestA/x, while TestAB
            // stays and is no child of TestA because 'B' is not '/'. The size test comes first so
            // that the index is in range and a name never matches itself.
            return o.size() > name.size() && o.starts_with(name) && o[name.size()] == '/';
          });
      if (!hasFailedChild) rp.tests.emplace_back(name);
    }
    plan.failures += rp.tests.size();
    plan.packages.push_back(std::move(rp));
  }
  return plan;
}

void AddNeverStarted(RerunPackage& p, const TestAnalysis& a, std::span<const std::string> listed) {
  for (const std::string& name : listed) {
    // A test that started in the first run is left alone whatever its outcome; if it failed,
    // PlanFirstRerun has already dealt with it.
    if (a.FindTest(p.name, name)) continue;
    if (std::find(p.tests.begin(), p.tests.end(), name) == p.tests.end()) p.tests.push_back(name);
  }
}

RerunPlan PlanNextRerun(const RerunPlan& prev, const TestAnalysis& attempt) {
  RerunPlan next;
  // Carried along unchanged, so that the last plan still holds them when Passed looks.
  next.wholePackageFailures = prev.wholePackageFailures;
  for (const RerunPackage& p : prev.packages) {
    RerunPackage rp{p.name, {}, false};
    for (const std::string& name : p.tests) {
      const std::optional<TestId> id = attempt.FindTest(p.name, name);
      // Only a target that ran and did not fail is dropped. One missing from the attempt stays a
      // target but is not counted in failures.
      if (id && !failing(CiTestOf(attempt, *id).outcome)) continue;
      rp.tests.push_back(name);
      if (id) next.failures++;
    }
    // A package with no targets left is dropped, so the plan becomes empty once everything has
    // passed and Run's loop ends early.
    if (!rp.tests.empty()) next.packages.push_back(std::move(rp));
  }
  return next;
}

}  // namespace plumet
