// SPDX-License-Identifier: MIT
#include "server/tally.h"

#include <utility>

namespace plumet::server {

// Reduces test results to one outcome and a list of times per test: TallyRuns collects result bits
// and times over a set of runs, and OutcomeOf turns bits into an outcome, where a pass with a
// failure is mixed and a skip counts only when neither is there.
Outcome OutcomeOf(uint8_t bits) {
  const bool pass = bits & BitOf(TestResult::pass);
  const bool fail = bits & BitOf(TestResult::fail);
  if (pass && fail) return Outcome::mixed;
  if (fail) return Outcome::fail;
  if (pass) return Outcome::pass;
  if (bits & BitOf(TestResult::skip)) return Outcome::skip;
  return Outcome::none;
}

Result<std::unordered_map<int64_t, TestRow>> TestsById(Store& st, int64_t projectId) {
  auto tests = st.Tests(projectId);
  if (!tests) return Fail(tests.error());
  std::unordered_map<int64_t, TestRow> out;
  out.reserve(tests->size());
  for (TestRow& t : *tests) out.emplace(t.id, std::move(t));
  return out;
}

std::vector<int64_t> RunIdsOf(const std::vector<RunRow>& runs) {
  std::vector<int64_t> ids;
  ids.reserve(runs.size());
  for (const RunRow& r : runs) ids.push_back(r.id);
  return ids;
}

Result<std::unordered_map<int64_t, Tally>> TallyRuns(Store& st, std::span<const int64_t> ids) {
  std::unordered_map<int64_t, Tally> out;
  auto s = st.ForEachResult(ids, [&](const ResultRow& r) {
    // Creates the entry even for a skip, so a test may have bits but no times.
    Tally& t = out[r.testId];
    t.bits |= BitOf(r.result);
    if (r.result == TestResult::pass || r.result == TestResult::fail)
      t.times.push_back(r.elapsedUs);
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace plumet::server
