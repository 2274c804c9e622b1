// SPDX-License-Identifier: MIT
#include "server/flaky.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "server/tags.h"
#include "server/tally.h"

namespace plumet::server {

namespace {

// One commit point under one set of conditions: the unit a test's outcomes
// are judged in.
struct Slot {
  // Index into the CommitHistory result, where a higher index is a newer commit.
  size_t point;
  // Small id handed out in the order the ConditionsKey strings first turn up.
  int conditions;
};

}  // namespace

Result<std::vector<FlakyTest>> FindFlaky(Store& st, int64_t projectId, const RunFilter& f,
                                         int commits) {
  auto points = CommitHistory(st, projectId, f, commits);
  if (!points) return Fail(points.error());
  // Slots in (conditions, point) order, so that each conditions' commits
  // follow one another oldest first.
  std::map<std::string, int> conditions;
  // The ordered key is what sorts the slots; the mapped value stays 0 until the numbering loop
  // below fills it in.
  std::map<std::pair<int, size_t>, size_t> slotOf;
  std::vector<std::pair<int64_t, std::pair<int, size_t>>> runKeys;
  for (size_t i = 0; i < points->size(); ++i) {
    for (const RunRow& r : (*points)[i].runs) {
      // The size is taken before the insertion, so new keys get 0, 1, 2 and so on, while a known
      // key keeps the id it has.
      auto [c, fresh] = conditions.emplace(ConditionsKey(r), static_cast<int>(conditions.size()));
      slotOf.emplace(std::make_pair(c->second, i), 0);
      runKeys.push_back({r.id, {c->second, i}});
    }
  }
  std::vector<Slot> slots;
  // Conditions 0 at points 0 and 2 and conditions 1 at point 0 give slots 0, 1 and 2 in that
  // order.
  for (auto& [key, index] : slotOf) {
    index = slots.size();
    slots.push_back({key.second, key.first});
  }
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, size_t> slotOfRun;
  for (const auto& [run, key] : runKeys) {
    ids.push_back(run);
    slotOfRun.emplace(run, slotOf.at(key));
  }

  const size_t n = slots.size();
  std::unordered_map<int64_t, std::vector<uint8_t>> bits;
  struct FailAt {
    int64_t test;
    size_t slot;
    int64_t run;
  };
  std::vector<FailAt> fails;
  auto s = st.ForEachResult(ids, [&](const ResultRow& r) {
    auto& b = bits[r.testId];
    // An empty vector marks a test seen for the first time; slots it has no result in stay 0.
    if (b.empty()) b.assign(n, 0);
    const size_t at = slotOfRun[r.runId];
    // Several runs can share a slot, so their outcomes are merged and judged together by
    // OutcomeOf.
    b[at] |= BitOf(r.result);
    // Whether the test is flaky is not known yet, so failures are collected here and filtered
    // after the judging.
    if (r.result == TestResult::fail) fails.push_back({r.testId, at, r.runId});
  });
  if (!s) return Fail(s.error());

  std::unordered_map<int64_t, FlakyTest> found;
  for (auto& [test, perSlot] : bits) {
    FlakyTest ft;
    std::set<size_t> evidence;  // points, each counted once whatever its conditions
    int last = -1, lastConditions = -1, inGroup = 0, pairs = 0;
    for (size_t k = 0; k < n; ++k) {
      const Slot& sl = slots[k];
      // The last result under one set of conditions must not be compared with the first under the
      // next, so the chain starts afresh.
      if (sl.conditions != lastConditions) {
        last = -1;
        inGroup = 0;
        lastConditions = sl.conditions;
      }
      const Outcome o = OutcomeOf(perSlot[k]);
      const CommitPoint& p = (*points)[sl.point];
      // A dirty tree or an unknown commit does not prove that the same code gave both results.
      if (o == Outcome::mixed && p.clean && !p.commit.empty()) evidence.insert(sl.point);
      // Mixed slots leave `last` alone: pass, mixed, fail is one flip.
      if (o == Outcome::pass || o == Outcome::fail) {
        const int v = o == Outcome::fail ? 1 : 0;
        if (last >= 0 && v != last) ++ft.flips;
        last = v;
      }
      if (o == Outcome::pass || o == Outcome::fail || o == Outcome::mixed) {
        ++ft.observed;
        // The first observation in a group has no predecessor, so groups of 4 and 3 observations
        // give 3 + 2 = 5 pairs.
        if (inGroup++ > 0) ++pairs;
      }
    }
    for (size_t at : evidence) ft.commits.push_back((*points)[at].commit);
    ft.sameCommit = static_cast<int>(evidence.size());
    // Pass, fail, pass has 2 flips and is dropped, as a plain break and repair looks like that;
    // pass, fail, pass, fail has 3 and stays.
    if (ft.sameCommit == 0 && ft.flips < 3) continue;
    ft.flipRate = pairs > 0 ? static_cast<double>(ft.flips) / pairs : 0;
    found.emplace(test, std::move(ft));
  }
  for (const FailAt& fa : fails) {
    auto it = found.find(fa.test);
    if (it == found.end()) continue;
    // A test kept for its flips alone has no same-commit evidence, so all its failing runs are
    // listed.
    if (OutcomeOf(bits[fa.test][fa.slot]) == Outcome::mixed || it->second.sameCommit == 0) {
      it->second.runs.push_back(fa.run);
    }
  }
  auto names = TestsById(st, projectId);
  if (!names) return Fail(names.error());
  std::vector<FlakyTest> out;
  for (auto& [test, ft] : found) {
    auto it = names->find(test);
    if (it == names->end()) continue;
    ft.test = it->second;
    std::sort(ft.runs.begin(), ft.runs.end());
    out.push_back(std::move(ft));
  }
  // The id settles ties, so the order does not depend on the hash map's iteration.
  std::sort(out.begin(), out.end(), [](const FlakyTest& a, const FlakyTest& b) {
    if (a.sameCommit != b.sameCommit) return a.sameCommit > b.sameCommit;
    if (a.flipRate != b.flipRate) return a.flipRate > b.flipRate;
    return a.test.id < b.test.id;
  });
  return out;
}

}  // namespace plumet::server
