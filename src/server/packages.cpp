// SPDX-License-Identifier: MIT
#include "server/packages.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "server/tags.h"

namespace plumet::server {

namespace {

// Tallies test results into per-package counts, for one run or along a project's commits.
// PackagesOfRun groups one run's rows by package, while BuildPackageHistory counts each run by
// itself and then sums the runs of a commit point. In both, rows are counted first, then the
// reason from the tags is set, and only then may an unfinished test stand in as the reason,
// because that step needs the final counts. History entries point into the history's own list of
// points, so that list must not change once entries exist.
void count(PackageRun& p, const ResultRow& r, const TestRow& t) {
  switch (r.result) {
    case TestResult::pass:
      ++p.pass;
      break;
    case TestResult::fail:
      ++p.fail;
      break;
    case TestResult::skip:
      ++p.skip;
      break;
    case TestResult::none:
      ++p.other;
      break;
  }
  // Subtests' times are inside their parent's.
  if (t.name.find('/') == std::string::npos) p.durationUs += r.elapsedUs;
}

// A failure the tags did not name: an unfinished test and no failed one.
void inferFailure(PackageRun& p) {
  if (p.failure.empty() && p.fail == 0 && p.other > 0) p.failure = "test unfinished";
}

}  // namespace

std::vector<PackageRun> PackagesOfRun(const RunRow& run, const std::vector<ResultRow>& results,
                                      const std::unordered_map<int64_t, TestRow>& names) {
  std::map<std::string, PackageRun> byName;
  for (const ResultRow& r : results) {
    auto it = names.find(r.testId);
    if (it == names.end()) continue;
    count(byName[it->second.package], r, it->second);
  }
  // Indexing also creates packages that had no counted result, so one that failed before running a
  // test still gets a row, with zero counts.
  for (auto& [pkg, reason] : PackageFailures(ParseTags(run.tagsJSON))) {
    byName[pkg].failure = std::move(reason);
  }
  std::vector<PackageRun> out;
  out.reserve(byName.size());
  for (auto& [pkg, p] : byName) {
    p.package = pkg;
    inferFailure(p);
    out.push_back(std::move(p));
  }
  return out;
}

// The order of the checks is the precedence: 3 passes and 1 fail give "fail", and a whole-package
// reason outranks both.
const char* PackageOutcomeText(const PackageEntry& e) {
  if (!e.sum.failure.empty()) return "broken";
  if (e.sum.fail > 0) return "fail";
  if (e.sum.pass > 0) return "pass";
  if (e.sum.skip > 0) return "skip";
  return "none";
}

Result<PackageHistory> BuildPackageHistory(Store& st, int64_t projectId, const std::string& package,
                                           const RunFilter& f, int limit) {
  PackageHistory h;
  h.package = package;
  auto tests = st.PackageTests(projectId, package);
  if (!tests) return Fail(tests.error());
  std::unordered_map<int64_t, const TestRow*> byId;
  h.tests = std::move(*tests);
  // Sorting comes before byId takes the elements' addresses; moving elements afterwards would
  // leave those pointers at the wrong tests.
  std::sort(h.tests.begin(), h.tests.end(),
            [](const TestRow& a, const TestRow& b) { return a.name < b.name; });
  std::vector<int64_t> testIds;
  for (const TestRow& t : h.tests) {
    byId.emplace(t.id, &t);
    testIds.push_back(t.id);
  }

  auto points = CommitHistory(st, projectId, f, limit);
  if (!points) return Fail(points.error());
  h.points = std::move(*points);
  std::unordered_map<int64_t, std::vector<ResultRow>> byRun;
  if (!testIds.empty()) {
    auto rows = st.ResultsOfTests(testIds, RunIdsOf(h.points));
    if (!rows) return Fail(rows.error());
    for (const ResultRow& r : *rows) byRun[r.runId].push_back(r);
  }

  for (const CommitPoint& p : h.points) {
    PackageEntry e{&p, {}, 0, false};
    e.sum.package = package;
    std::vector<int64_t> times;
    std::set<std::string> reasons;
    for (const RunRow& r : p.runs) {
      // Each run is judged before it is summed. If one run has an unfinished test and another a
      // failed one, the first still yields "test unfinished", which the summed counts (fail 1,
      // other 1) would hide.
      PackageRun one;
      auto rows = byRun.find(r.id);
      if (rows != byRun.end()) {
        for (const ResultRow& row : rows->second) count(one, row, *byId.at(row.testId));
      }
      const auto failures = PackageFailures(ParseTags(r.tagsJSON));
      if (auto it = failures.find(package); it != failures.end()) one.failure = it->second;
      inferFailure(one);
      if (rows == byRun.end() && one.failure.empty()) continue;  // not in this run
      ++e.runs;
      e.sum.pass += one.pass;
      e.sum.fail += one.fail;
      e.sum.skip += one.skip;
      e.sum.other += one.other;
      // A run known only by its tags has no measured time, and a zero for it would pull the median
      // down.
      if (rows != byRun.end()) times.push_back(one.durationUs);
      if (!one.failure.empty()) reasons.insert(one.failure);
    }
    if (e.runs == 0) continue;
    e.sum.durationUs = MedianUs(times);
    // The set holds each reason once, in sorted order: two runs with "build failed" and one with
    // "test unfinished" give "build failed, test unfinished".
    for (const std::string& why : reasons) {
      if (!e.sum.failure.empty()) e.sum.failure += ", ";
      e.sum.failure += why;
    }
    const bool broken = !e.sum.failure.empty();
    // The last entry is still the previous commit that had the package, as this one is pushed
    // afterwards. Commits without the package are passed over, and the first entry never counts as
    // a break.
    e.brokeHere = broken && !h.entries.empty() && h.entries.back().sum.failure.empty();
    h.entries.push_back(std::move(e));
  }
  const auto broken = [](const PackageEntry& e) { return !e.sum.failure.empty(); };
  if (std::optional<Streak> s = CurrentStreak(h.entries, broken)) {
    h.firstBroken = s->first;
    h.lastWhole = s->before;
  }
  return h;
}

}  // namespace plumet::server
