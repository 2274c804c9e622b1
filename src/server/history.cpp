// SPDX-License-Identifier: MIT
#include "server/history.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "server/tags.h"
#include "server/tally.h"

namespace plumet::server {

// Scans left to right with two adjacent windows; the returned indexes point into `m` and strictly
// increase.
std::vector<ChangePoint> FindChangePoints(const std::vector<int64_t>& m, const ChangeRule& rule) {
  std::vector<ChangePoint> out;
  const int n = static_cast<int>(m.size());
  // A short series shrinks the window: 7 medians with window 5 give w = 3. Fewer than 4 medians
  // give no result, since a side would hold a single value.
  const int w = std::min(rule.window, n / 2);
  if (w < 2) return out;
  auto median = [&](int from, int to) {
    std::vector<int64_t> v(m.begin() + from, m.begin() + to);
    return MedianUs(v);
  };
  // Both limits must hold. With the default rule 20000 to 28000 fails on minUs, 100000 to 120000
  // fails on share (125000 needed), and 100000 to 130000 counts.
  auto rises = [&](int64_t before, int64_t after) {
    return after - before >= rule.minUs &&
           static_cast<double>(after) >= static_cast<double>(before) * (1 + rule.share);
  };
  // The split of m[from, to) into two flat parts that leaves the least
  // squared error: where a step inside the range happened.
  auto bestSplit = [&](int from, int to) {
    int best = from + 1;
    double bestErr = -1;
    // k stays strictly inside the range, so neither part is empty and the division by its length
    // is defined.
    for (int k = from + 1; k < to; ++k) {
      double err = 0;
      for (auto [lo, hi] : {std::pair{from, k}, std::pair{k, to}}) {
        double sum = 0;
        for (int x = lo; x < hi; ++x) sum += static_cast<double>(m[static_cast<size_t>(x)]);
        const double mean = sum / (hi - lo);
        for (int x = lo; x < hi; ++x) {
          const double d = static_cast<double>(m[static_cast<size_t>(x)]) - mean;
          err += d * d;
        }
      }
      // The negative start value accepts the first candidate; the strict comparison keeps the
      // earliest split on a tie. For 10, 10, 10, 50 the split before the 50 wins with error 0.
      if (bestErr < 0 || err < bestErr) {
        bestErr = err;
        best = k;
      }
    }
    return best;
  };
  // Windows of medians find that a level rose somewhere near i; the step is
  // then placed exactly and checked again with windows on both sides of it.
  int i = w;
  // These bounds keep both windows, [i - w, i) and [i, i + w), inside the series.
  while (i <= n - w) {
    if (!rises(median(i - w, i), median(i, i + w))) {
      ++i;
      continue;
    }
    const int k = bestSplit(i - w, i + w);
    // The split may lie up to w - 1 places from i, so near the ends a full window around it may
    // not fit and must be ruled out before the medians are taken.
    if (k >= w && k <= n - w && rises(median(k - w, k), median(k, k + w))) {
      out.push_back({static_cast<size_t>(k), median(k - w, k), median(k, k + w)});
      // The next "before" window starts at k and so holds only values from the new level on. As k
      // is at least i - w + 1, this also moves i forward.
      i = k + w;
    } else {
      ++i;
    }
  }
  return out;
}

namespace {

// The slowdowns among the runs of one kind: per entry with such runs that
// passed or failed, the median of their times.
void slowdownsOfKind(TestHistory& h, const std::unordered_map<int64_t, const ResultRow*>& byRun,
                     bool backtest, const ChangeRule& rule) {
  std::vector<int64_t> medians;
  // Runs parallel to `medians`: at[j] is the entry that medians[j] came from.
  std::vector<size_t> at;
  for (size_t i = 0; i < h.entries.size(); ++i) {
    std::vector<int64_t> times;
    for (const RunRow& r : h.entries[i].point->runs) {
      if (r.backtest != backtest) continue;
      auto it = byRun.find(r.id);
      if (it == byRun.end()) continue;
      const TestResult res = it->second->result;
      if (res == TestResult::pass || res == TestResult::fail)
        times.push_back(it->second->elapsedUs);
    }
    // An entry without such runs is left out, since a zero in its place would look like a drop and
    // a rise.
    if (times.empty()) continue;
    medians.push_back(MedianUs(times));
    at.push_back(i);
  }
  for (ChangePoint c : FindChangePoints(medians, rule)) {
    // With times in entries 0, 2 and 3 only, index 1 of the medians becomes entry 2.
    c.index = at[c.index];
    c.backtest = backtest;
    h.slowdowns.push_back(c);
  }
}

}  // namespace

Result<TestHistory> BuildTestHistory(Store& st, int64_t projectId, const TestRow& test,
                                     const RunFilter& f, int limit, const ChangeRule& rule) {
  TestHistory h;
  h.test = test;
  auto points = CommitHistory(st, projectId, f, limit);
  if (!points) return Fail(points.error());
  // Entries point into this vector, so it must be in its final place before they are built and
  // must not be resized afterwards. Moving the TestHistory keeps those pointers good; a copy's
  // entries would still point into the source.
  h.points = std::move(*points);
  auto rows = st.TestResults(test.id, RunIdsOf(h.points));
  if (!rows) return Fail(rows.error());
  std::unordered_map<int64_t, const ResultRow*> byRun;
  // The map borrows from `rows`, which outlives it here; if a run id occurs twice, the first row
  // is kept.
  for (const ResultRow& r : *rows) byRun.emplace(r.runId, &r);
  for (const CommitPoint& p : h.points) {
    uint8_t bits = 0;
    std::vector<int64_t> times;
    int runs = 0;
    for (const RunRow& r : p.runs) {
      auto it = byRun.find(r.id);
      if (it == byRun.end()) continue;
      ++runs;
      bits |= BitOf(it->second->result);
      // A skipped run counts as a run and towards the outcome, but its time says nothing about the
      // test's speed.
      if (it->second->result != TestResult::skip) times.push_back(it->second->elapsedUs);
    }
    // Points without the test get no entry, so an entry's index is not its point's index.
    if (runs == 0) continue;
    h.entries.push_back(HistoryEntry{&p, OutcomeOf(bits), MedianUs(times), runs});
  }
  // The current failure streak, newest backwards.
  const auto failing = [](const HistoryEntry& e) { return e.outcome == Outcome::fail; };
  if (std::optional<Streak> s = CurrentStreak(h.entries, failing)) {
    h.firstFail = s->first;
    // If the entry before the streak is neither a pass nor mixed, lastPass stays empty and no
    // older entry is searched.
    if (s->before && (h.entries[*s->before].outcome == Outcome::pass ||
                      h.entries[*s->before].outcome == Outcome::mixed)) {
      h.lastPass = s->before;
    }
  }
  if (!h.points.empty()) {
    // Reads the newest point rather than the newest entry, as a test without a result there has no
    // entry for it. If several runs name the package, the last one wins.
    for (const RunRow& r : h.points.back().runs) {
      const auto failures = PackageFailures(ParseTags(r.tagsJSON));
      if (auto it = failures.find(test.package); it != failures.end())
        h.packageFailure = it->second;
    }
  }
  slowdownsOfKind(h, byRun, false, rule);
  slowdownsOfKind(h, byRun, true, rule);
  // Each pass added its points in ascending order; the stable sort merges them and puts live
  // before backtest at an equal index.
  std::stable_sort(h.slowdowns.begin(), h.slowdowns.end(),
                   [](const ChangePoint& a, const ChangePoint& b) { return a.index < b.index; });
  return h;
}

}  // namespace plumet::server
