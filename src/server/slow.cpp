// SPDX-License-Identifier: MIT
#include "server/slow.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "server/tally.h"
#include "summary/data/record.h"

namespace plumet::server {

// Works out median times per test and per package from the newest runs a filter lets through.
// FindSlow and TimesDocument take the same path: runs from the store, test names by id, a tally of
// times per test, then a median for each test that has times. FindSlow then tallies the window of
// runs just before and joins the two windows by test id to find slowdowns. An error from the store
// ends the work at once, so the caller gets no partial report. Both depend on the store listing
// runs newest first.
Result<SlowReport> FindSlow(Store& st, int64_t projectId, const RunFilter& f, int recent, int top) {
  SlowReport rep;
  rep.kind = f.kind;
  RunQuery q;
  q.limit = recent;
  // The narrowed query stays in q because the older window below starts as a copy of it and so
  // keeps the same filter and limit.
  q = f.Narrow(q);
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  rep.runs = static_cast<int>(runs->size());
  if (runs->empty()) return rep;
  auto names = TestsById(st, projectId);
  if (!names) return Fail(names.error());

  const std::vector<int64_t> ids = RunIdsOf(*runs);
  auto now = TallyRuns(st, ids);
  if (!now) return Fail(now.error());
  std::unordered_map<int64_t, int64_t> medianNow;
  for (auto& [test, t] : *now) {
    if (t.times.empty()) continue;
    const int samples = static_cast<int>(t.times.size());
    const int64_t m = MedianUs(t.times);
    // Kept for every timed test, before any cut to `top`, so a test outside the slowest list can
    // still show as a slowdown.
    medianNow.emplace(test, m);
    auto it = names->find(test);
    if (it != names->end()) rep.tests.push_back({it->second, m, samples});
  }
  // Package time per run: the sum of its top-level tests, then the median over runs.
  std::map<std::string, std::vector<int64_t>> pkgTimes;
  {
    std::unordered_map<int64_t, std::map<std::string, int64_t>> perRun;
    auto s = st.ForEachResult(ids, [&](const ResultRow& r) {
      auto it = names->find(r.testId);
      // A slash marks a subtest: TestA adds to the package's sum, TestA/x doesn't.
      if (it == names->end() || it->second.name.find('/') != std::string::npos) return;
      perRun[r.runId][it->second.package] += r.elapsedUs;
    });
    if (!s) return Fail(s.error());
    for (auto& [run, pkgs] : perRun) {
      // A package missing from a run adds no zero, so its samples can be fewer than the report's
      // runs.
      for (auto& [pkg, us] : pkgs) pkgTimes[pkg].push_back(us);
    }
  }
  for (auto& [pkg, times] : pkgTimes) {
    const int samples = static_cast<int>(times.size());
    rep.packages.push_back({TestRow{0, pkg, ""}, MedianUs(times), samples});
  }
  auto bySlowest = [](const SlowTest& a, const SlowTest& b) {
    if (a.medianUs != b.medianUs) return a.medianUs > b.medianUs;
    return a.test.package + a.test.name < b.test.package + b.test.name;
  };
  std::sort(rep.tests.begin(), rep.tests.end(), bySlowest);
  std::sort(rep.packages.begin(), rep.packages.end(), bySlowest);
  if (std::ssize(rep.tests) > top) rep.tests.resize(static_cast<size_t>(top));
  if (std::ssize(rep.packages) > top) rep.packages.resize(static_cast<size_t>(top));

  // Slowdowns: the same number of runs before these against these.
  RunQuery older = q;
  // back() is the oldest run of the current window, so the older window ends where this one
  // begins.
  older.beforeStartUs = ToUnixMicros(runs->back().start);
  auto before = st.Runs(projectId, older);
  if (!before) return Fail(before.error());
  if (!before->empty()) {
    auto then = TallyRuns(st, RunIdsOf(*before));
    if (!then) return Fail(then.error());
    for (auto& [test, t] : *then) {
      auto it = medianNow.find(test);
      if (it == medianNow.end() || t.times.empty()) continue;
      const int64_t was = MedianUs(t.times);
      const int64_t is = it->second;
      // A slowdown needs a rise of at least 10 ms and of at least 25%. 20000 to 30000 us passes
      // both; 8000 to 16000 rises by too little, and 100000 to 120000 stays under 125000.
      if (is - was < 10000 || static_cast<double>(is) < static_cast<double>(was) * 1.25) continue;
      auto nm = names->find(test);
      if (nm != names->end()) rep.slowdowns.push_back({nm->second, was, is});
    }
    std::sort(rep.slowdowns.begin(), rep.slowdowns.end(), [](const Slowdown& a, const Slowdown& b) {
      return a.afterUs - a.beforeUs > b.afterUs - b.beforeUs;
    });
    if (std::ssize(rep.slowdowns) > top) rep.slowdowns.resize(static_cast<size_t>(top));
  }
  return rep;
}

Result<std::string> TimesDocument(Store& st, int64_t projectId, const RunFilter& f, int recent) {
  RunQuery q;
  q.limit = recent;
  auto runs = st.Runs(projectId, f.Narrow(q));
  if (!runs) return Fail(runs.error());
  data::TestStatsRecord rec;
  if (!runs->empty()) {
    auto names = TestsById(st, projectId);
    if (!names) return Fail(names.error());
    auto tally = TallyRuns(st, RunIdsOf(*runs));
    if (!tally) return Fail(tally.error());
    for (auto& [test, t] : *tally) {
      if (t.times.empty()) continue;
      auto it = names->find(test);
      if (it == names->end()) continue;
      data::TestStat s;
      s.Name = it->second.name;
      s.Result = "pass";
      s.Elapsed = static_cast<double>(MedianUs(t.times)) / 1e6;
      rec.Packages[it->second.package].Tests.push_back(std::move(s));
    }
    for (auto& [pkg, p] : rec.Packages) {
      std::sort(p.Tests.begin(), p.Tests.end(),
                [](const data::TestStat& a, const data::TestStat& b) { return a.Name < b.Name; });
    }
    // The newest run is at the front, so the span goes from the oldest run's start to the newest
    // one's finish.
    rec.Start = runs->back().start;
    rec.Finish = runs->front().finish;
  }
  std::string out;
  if (auto s = data::AppendSummaryDocument(out, rec); !s) return Fail(s.error());
  return out;
}

}  // namespace plumet::server
