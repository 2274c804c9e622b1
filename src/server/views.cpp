// SPDX-License-Identifier: MIT
#include "server/views.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "summary/data/record.h"

namespace plumet::server {

// Computes the reports on a project from its stored runs and results: test history, flaky tests,
// slow tests, a comparison of two sides and a document of times. History and flaky tests start
// from CommitPoints, which groups runs by branch and commit; the others tally results over plain
// sets of runs. In each, result bits become one outcome and times become a median. Nothing is kept
// between calls: the data comes from the Store, and its first error ends the report.
int64_t MedianUs(std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  // Reorders the caller's vector, but only as far as the median needs: smaller values end up
  // before mid, in no set order. For {10, 40, 20, 31} mid is 2, v[2] becomes 31, the largest value
  // before it is 20, and the result is 20 + 11 / 2 = 25.
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), v.end());
  if (v.size() % 2 == 1) return v[mid];
  const int64_t hi = v[mid];
  const int64_t lo = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid));
  return lo + (hi - lo) / 2;
}

const char* OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::pass:
      return "pass";
    case Outcome::fail:
      return "fail";
    case Outcome::skip:
      return "skip";
    case Outcome::mixed:
      return "flaky";
    case Outcome::none:
      break;
  }
  return "none";
}

namespace {

// Pass/fail/skip/none seen, one bit each.
uint8_t bitOf(TestResult r) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(r));
}

// The order of the checks decides: a pass and a failure together are mixed, either one outweighs a
// skip, and a skip counts only when neither was seen.
Outcome outcomeOf(uint8_t bits) {
  const bool pass = bits & bitOf(TestResult::pass);
  const bool fail = bits & bitOf(TestResult::fail);
  if (pass && fail) return Outcome::mixed;
  if (fail) return Outcome::fail;
  if (pass) return Outcome::pass;
  if (bits & bitOf(TestResult::skip)) return Outcome::skip;
  return Outcome::none;
}

Result<std::unordered_map<int64_t, TestRow>> testsById(Store& st, int64_t projectId) {
  auto tests = st.Tests(projectId);
  if (!tests) return Fail(tests.error());
  std::unordered_map<int64_t, TestRow> out;
  out.reserve(tests->size());
  for (TestRow& t : *tests) out.emplace(t.id, std::move(t));
  return out;
}

std::vector<int64_t> runIdsOf(const std::vector<RunRow>& runs) {
  std::vector<int64_t> ids;
  ids.reserve(runs.size());
  for (const RunRow& r : runs) ids.push_back(r.id);
  return ids;
}

// Per test: the outcome bits and the times over a set of runs.
struct Tally {
  uint8_t bits = 0;
  std::vector<int64_t> times;
};

Result<std::unordered_map<int64_t, Tally>> tallyRuns(Store& st, const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, Tally> out;
  auto s = st.ForEachResult(ids, [&](const ResultRow& r) {
    // Creates the entry for every result, so a test that was only skipped has bits but no times.
    // Callers check for empty times before they use a median, which would be 0.
    Tally& t = out[r.testId];
    t.bits |= bitOf(r.result);
    if (r.result == TestResult::pass || r.result == TestResult::fail)
      t.times.push_back(r.elapsedUs);
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace

Result<std::vector<CommitPoint>> CommitPoints(Store& st, int64_t projectId,
                                              const std::optional<std::string>& branch, int limit) {
  RunQuery q;
  q.branch = branch;
  // Several runs can share a commit, so more runs than points are read: a limit of 50 reads up to
  // 200 runs.
  q.limit = std::max(limit, 1) * 4;
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  std::vector<CommitPoint> points;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (RunRow& r : *runs) {
    size_t at;
    // Without a commit there is nothing to group by, so the run gets a point of its own.
    if (r.commit.empty()) {
      at = points.size();
      points.emplace_back();
    } else {
      // The branch is part of the key: one commit on two branches makes two points. The size
      // passed here is the index that a new point is about to take.
      auto [it, fresh] = index.emplace(std::make_pair(r.branch, r.commit), points.size());
      if (fresh) points.emplace_back();
      at = it->second;
    }
    CommitPoint& p = points[at];
    // An empty run list marks a point just made. Its start must be set before the comparison
    // below, and backtest begins as true so that it stays true only if each run is a backtest.
    if (p.runs.empty()) {
      p.branch = r.branch;
      p.commit = r.commit;
      p.start = r.start;
      p.backtest = true;
    }
    if (r.start.Before(p.start)) p.start = r.start;
    p.clean = p.clean && r.clean && !r.dirty;
    p.backtest = p.backtest && r.backtest;
    p.pass += r.pass;
    p.fail += r.fail;
    p.skip += r.skip;
    p.other += r.other;
    p.durationUs = std::max(p.durationUs, ToUnixMicros(r.finish) - ToUnixMicros(r.start));
    // Moves the run away, so it has to come after the lines that read it.
    p.runs.push_back(std::move(r));
  }
  // Points were made in the order of their first run read, but are ordered by their earliest
  // start, which a later run in the loop may have lowered.
  std::stable_sort(points.begin(), points.end(), [](const CommitPoint& a, const CommitPoint& b) {
    return b.start.Before(a.start);
  });
  if (std::ssize(points) > limit) points.resize(static_cast<size_t>(std::max(limit, 0)));
  return points;
}

// Finds where the level of a series rises, and gives for each rise the index of the first value of
// the new level with the medians before and after it. Falls are not reported.
std::vector<ChangePoint> FindChangePoints(const std::vector<int64_t>& m, const ChangeRule& rule) {
  std::vector<ChangePoint> out;
  const int n = static_cast<int>(m.size());
  // A short series gets a smaller window: 5 values allow at most 2 on each side. Fewer than 4
  // values leave a window below 2 and give no change points.
  const int w = std::min(rule.window, n / 2);
  if (w < 2) return out;
  auto median = [&](int from, int to) {
    std::vector<int64_t> v(m.begin() + from, m.begin() + to);
    return MedianUs(v);
  };
  // Both the absolute and the relative limit must be met. With minUs 10000 and share 0.25, a rise
  // from 100000 to 120000 passes the first but not the second, which asks for 125000.
  auto rises = [&](int64_t before, int64_t after) {
    return after - before >= rule.minUs &&
           static_cast<double>(after) >= static_cast<double>(before) * (1 + rule.share);
  };
  // The split of m[from, to) into two flat parts that leaves the least
  // squared error: where a step inside the range happened.
  auto bestSplit = [&](int from, int to) {
    int best = from + 1;
    double bestErr = -1;
    // k is the first index of the right part and runs from from + 1 to to - 1, so neither part is
    // empty and the mean never divides by zero.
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
      // A negative bestErr means no split was tried yet. On equal errors the earliest split stays.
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
  // Each step needs w values on both sides of i. Take {10, 10, 10, 50, 50, 50} with w = 2, minUs
  // 20 and share 0.25: at i = 2 the medians are 10 and 30, a rise; the best split of the first
  // four values is 3, where the medians are 10 and 50, so index 3 is reported.
  while (i <= n - w) {
    if (!rises(median(i - w, i), median(i, i + w))) {
      ++i;
      continue;
    }
    const int k = bestSplit(i - w, i + w);
    // The split may lie up to w - 1 places from i, so its own windows could leave the series; the
    // range test comes before the medians are taken.
    if (k >= w && k <= n - w && rises(median(k - w, k), median(k, k + w))) {
      out.push_back({static_cast<size_t>(k), median(k - w, k), median(k, k + w)});
      // The next window before i then starts at k, past the step, so the same step is not found
      // again. As k is greater than i - w, i still moves forward.
      i = k + w;
    } else {
      ++i;
    }
  }
  return out;
}

// Builds one test's history oldest first: an entry per commit where the test has a result, then
// the current failure streak, then the slowdowns. The last two refer to entries by index.
Result<TestHistory> BuildTestHistory(Store& st, int64_t projectId, const TestRow& test,
                                     const std::optional<std::string>& branch, int limit,
                                     const ChangeRule& rule) {
  TestHistory h;
  h.test = test;
  auto points = CommitPoints(st, projectId, branch, limit);
  if (!points) return Fail(points.error());
  h.points = std::move(*points);
  // CommitPoints gives the newest first. The reversal must come before the entries are made,
  // because they point at elements of h.points.
  std::reverse(h.points.begin(), h.points.end());
  std::vector<int64_t> ids;
  for (const CommitPoint& p : h.points) {
    for (const RunRow& r : p.runs) ids.push_back(r.id);
  }
  auto rows = st.TestResults(test.id, ids);
  if (!rows) return Fail(rows.error());
  std::unordered_map<int64_t, const ResultRow*> byRun;
  // The map points into *rows, which stays in place until the function returns.
  for (const ResultRow& r : *rows) byRun.emplace(r.runId, &r);
  std::vector<int64_t> medians;
  for (const CommitPoint& p : h.points) {
    uint8_t bits = 0;
    std::vector<int64_t> times;
    int runs = 0;
    for (const RunRow& r : p.runs) {
      auto it = byRun.find(r.id);
      if (it == byRun.end()) continue;
      ++runs;
      bits |= bitOf(it->second->result);
      if (it->second->result != TestResult::skip) times.push_back(it->second->elapsedUs);
    }
    // A commit without a result for this test gets no entry, so it neither breaks a failure streak
    // nor counts as a step in the series of medians.
    if (runs == 0) continue;
    HistoryEntry e{&p, outcomeOf(bits), MedianUs(times), runs};
    h.entries.push_back(e);
  }
  // The current failure streak, newest backwards.
  if (!h.entries.empty() && h.entries.back().outcome == Outcome::fail) {
    // Walks back to the first failure of the streak. For pass, fail, fail the streak starts at 1
    // and lastPass is 0; if the entry before the streak is a skip, or there is none, lastPass is
    // not set.
    size_t i = h.entries.size() - 1;
    while (i > 0 && h.entries[i - 1].outcome == Outcome::fail) --i;
    h.firstFail = i;
    if (i > 0 &&
        (h.entries[i - 1].outcome == Outcome::pass || h.entries[i - 1].outcome == Outcome::mixed)) {
      h.lastPass = i - 1;
    }
  }
  // Change points over the commits where the test ran (passed or failed).
  std::vector<size_t> at;
  // Skips carry no time of interest, so the medians leave them out and `at` keeps each median's
  // entry index. For pass, skip, pass `at` is {0, 2}, and a change point at 1 becomes entry 2.
  for (size_t i = 0; i < h.entries.size(); ++i) {
    const Outcome o = h.entries[i].outcome;
    if (o == Outcome::pass || o == Outcome::fail || o == Outcome::mixed) {
      medians.push_back(h.entries[i].medianUs);
      at.push_back(i);
    }
  }
  for (ChangePoint c : FindChangePoints(medians, rule)) {
    c.index = at[c.index];
    h.slowdowns.push_back(c);
  }
  return h;
}

// Calls a test flaky on either of two signs: it both passed and failed on one clean commit, or its
// outcome flipped at least three times along the commits. Names are joined last, and only for the
// tests found.
Result<std::vector<FlakyTest>> FindFlaky(Store& st, int64_t projectId,
                                         const std::optional<std::string>& branch, int commits) {
  auto points = CommitPoints(st, projectId, branch, commits);
  if (!points) return Fail(points.error());
  // Oldest first, so that flips are counted in the order of time.
  std::reverse(points->begin(), points->end());
  const size_t n = points->size();
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, size_t> pointOfRun;
  for (size_t i = 0; i < n; ++i) {
    for (const RunRow& r : (*points)[i].runs) {
      ids.push_back(r.id);
      pointOfRun.emplace(r.id, i);
    }
  }
  std::unordered_map<int64_t, std::vector<uint8_t>> bits;
  struct FailAt {
    int64_t test;
    size_t point;
    int64_t run;
  };
  std::vector<FailAt> fails;
  auto s = st.ForEachResult(ids, [&](const ResultRow& r) {
    auto& b = bits[r.testId];
    // One byte of result bits per commit point; points where the test has no result stay 0 and are
    // not observed.
    if (b.empty()) b.assign(n, 0);
    const size_t p = pointOfRun[r.runId];
    b[p] |= bitOf(r.result);
    // Whether the test is flaky is known only after all results are read, so failures are
    // collected now and filtered below.
    if (r.result == TestResult::fail) fails.push_back({r.testId, p, r.runId});
  });
  if (!s) return Fail(s.error());

  std::unordered_map<int64_t, FlakyTest> found;
  for (auto& [test, perPoint] : bits) {
    FlakyTest f;
    int last = -1;
    for (size_t i = 0; i < n; ++i) {
      const Outcome o = outcomeOf(perPoint[i]);
      // Only a clean commit with a known hash shows that the same code gave both results.
      if (o == Outcome::mixed && (*points)[i].clean && !(*points)[i].commit.empty()) {
        ++f.sameCommit;
        f.commits.push_back((*points)[i].commit);
      }
      if (o == Outcome::pass || o == Outcome::fail) {
        const int v = o == Outcome::fail ? 1 : 0;
        // A mixed point counts as observed but leaves `last` alone. Pass, fail, mixed, pass gives
        // 2 flips and 4 observed, a rate of 2 / 3 over the gaps between observed points.
        if (last >= 0 && v != last) ++f.flips;
        last = v;
        ++f.observed;
      } else if (o == Outcome::mixed) {
        ++f.observed;
      }
    }
    // Two flips are not enough: pass, fail, pass also fits a test that broke once and was
    // repaired.
    if (f.sameCommit == 0 && f.flips < 3) continue;
    f.flipRate = f.observed > 1 ? static_cast<double>(f.flips) / (f.observed - 1) : 0;
    found.emplace(test, std::move(f));
  }
  for (const FailAt& fa : fails) {
    auto it = found.find(fa.test);
    if (it == found.end()) continue;
    // With same-commit evidence only the failures at mixed points are listed; for a test found by
    // its flips alone, all its failures are.
    if (outcomeOf(bits[fa.test][fa.point]) == Outcome::mixed || it->second.sameCommit == 0) {
      it->second.runs.push_back(fa.run);
    }
  }
  auto names = testsById(st, projectId);
  if (!names) return Fail(names.error());
  std::vector<FlakyTest> out;
  for (auto& [test, f] : found) {
    auto it = names->find(test);
    if (it == names->end()) continue;
    f.test = it->second;
    std::sort(f.runs.begin(), f.runs.end());
    out.push_back(std::move(f));
  }
  // The map has no set order, so the test id settles what is left equal and keeps the result
  // repeatable.
  std::sort(out.begin(), out.end(), [](const FlakyTest& a, const FlakyTest& b) {
    if (a.sameCommit != b.sameCommit) return a.sameCommit > b.sameCommit;
    if (a.flipRate != b.flipRate) return a.flipRate > b.flipRate;
    return a.test.id < b.test.id;
  });
  return out;
}

// Reports the slowest tests and packages over the recent runs, and the tests that got slower than
// in the runs just before them. A project without runs gives an empty report.
Result<SlowReport> FindSlow(Store& st, int64_t projectId, const std::optional<std::string>& branch,
                            int recent, int top) {
  SlowReport rep;
  RunQuery q;
  q.branch = branch;
  q.limit = recent;
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  rep.runs = static_cast<int>(runs->size());
  if (runs->empty()) return rep;
  auto names = testsById(st, projectId);
  if (!names) return Fail(names.error());

  auto now = tallyRuns(st, runIdsOf(*runs));
  if (!now) return Fail(now.error());
  std::unordered_map<int64_t, int64_t> medianNow;
  for (auto& [test, t] : *now) {
    if (t.times.empty()) continue;
    const int samples = static_cast<int>(t.times.size());
    const int64_t m = MedianUs(t.times);
    medianNow.emplace(test, m);
    auto it = names->find(test);
    if (it != names->end()) rep.tests.push_back({it->second, m, samples});
  }
  // Package time per run: the sum of its top-level tests, then the median over runs.
  std::map<std::string, std::vector<int64_t>> pkgTimes;
  {
    std::unordered_map<int64_t, std::map<std::string, int64_t>> perRun;
    auto s = st.ForEachResult(runIdsOf(*runs), [&](const ResultRow& r) {
      auto it = names->find(r.testId);
      // A name with '/' is a subtest, whose time is already within its parent's: TestA at 5 s with
      // TestA/x at 3 s adds 5 s to the package, not 8.
      if (it == names->end() || it->second.name.find('/') != std::string::npos) return;
      perRun[r.runId][it->second.package] += r.elapsedUs;
    });
    if (!s) return Fail(s.error());
    for (auto& [run, pkgs] : perRun) {
      // Only runs with results for the package add a sample, so its median is not pulled towards 0
      // by the others.
      for (auto& [pkg, us] : pkgs) pkgTimes[pkg].push_back(us);
    }
  }
  for (auto& [pkg, times] : pkgTimes) {
    const int samples = static_cast<int>(times.size());
    // A package uses the same row type as a test, with id 0 and an empty name.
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
  // Runs come newest first, so back() is the oldest of the recent ones; the bound excludes it, and
  // the two sets do not overlap.
  older.beforeStartUs = ToUnixMicros(runs->back().start);
  auto before = st.Runs(projectId, older);
  if (!before) return Fail(before.error());
  if (!before->empty()) {
    auto then = tallyRuns(st, runIdsOf(*before));
    if (!then) return Fail(then.error());
    for (auto& [test, t] : *then) {
      auto it = medianNow.find(test);
      if (it == medianNow.end() || t.times.empty()) continue;
      const int64_t was = MedianUs(t.times);
      const int64_t is = it->second;
      // A slowdown needs at least 10 ms and 25 percent. From 30000 to 38000 the rise is too small
      // in time; from 100000 to 120000 it is too small in share.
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

// Accepts "run:" with a decimal id, or a full or shortened commit hash. An empty optional means
// that the text names nothing usable in this project; an error comes only from the store.
Result<std::optional<CompareSide>> ResolveSide(Store& st, int64_t projectId,
                                               const std::string& sideText) {
  CompareSide side;
  side.label = sideText;
  if (sideText.starts_with("run:")) {
    int64_t id = 0;
    for (char c : sideText.substr(4)) {
      // Checked before each multiplication: id is at most INT64_MAX / 20 here, so ten times it
      // plus a digit still fits.
      if (c < '0' || c > '9' || id > INT64_MAX / 20) return std::optional<CompareSide>();
      id = id * 10 + (c - '0');
    }
    auto run = st.Run(id);
    if (!run) return Fail(run.error());
    // A run of another project is treated as not found.
    if (!*run || (*run)->projectId != projectId) return std::optional<CompareSide>();
    side.runIds.push_back(id);
    return std::optional<CompareSide>(side);
  }
  if (sideText.size() < 4 || sideText.size() > 64 ||
      sideText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::optional<CompareSide>();
  }
  RunQuery q;
  q.commit = sideText;
  q.limit = 1000;
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  if (runs->empty()) {
    // An abbreviated hash: look through the newest runs.
    RunQuery all;
    all.limit = 10000;
    auto recent = st.Runs(projectId, all);
    if (!recent) return Fail(recent.error());
    std::string full;
    for (RunRow& r : *recent) {
      if (!r.commit.starts_with(sideText)) continue;
      // The prefix may match many runs but only one commit: "abcd" with runs of abcd12 and abcd34
      // names no side.
      if (!full.empty() && full != r.commit) return std::optional<CompareSide>();  // ambiguous
      full = r.commit;
      runs->push_back(std::move(r));
    }
    if (!full.empty()) side.label = full;
  }
  if (runs->empty()) return std::optional<CompareSide>();
  side.runIds = runIdsOf(*runs);
  return std::optional<CompareSide>(side);
}

// Splits the tests into those on both sides, those only in a (removed) and those only in b
// (added). A test on both sides can be in two lists, such as newly failing and slower.
Result<Comparison> Compare(Store& st, int64_t projectId, CompareSide a, CompareSide b) {
  Comparison c;
  auto ta = tallyRuns(st, a.runIds);
  if (!ta) return Fail(ta.error());
  auto tb = tallyRuns(st, b.runIds);
  if (!tb) return Fail(tb.error());
  auto names = testsById(st, projectId);
  if (!names) return Fail(names.error());
  auto row = [&](int64_t test, Tally* x, Tally* y) {
    CompareRow r;
    // A test without a known name still gets a row, with a default TestRow.
    r.test = (*names)[test];
    if (x != nullptr) {
      r.a = outcomeOf(x->bits);
      r.aUs = MedianUs(x->times);
    }
    if (y != nullptr) {
      r.b = outcomeOf(y->bits);
      r.bUs = MedianUs(y->times);
    }
    return r;
  };
  for (auto& [test, x] : *ta) {
    auto it = tb->find(test);
    if (it == tb->end()) {
      c.removed.push_back(row(test, &x, nullptr));
      continue;
    }
    CompareRow r = row(test, &x, &it->second);
    // Mixed counts as failing on both sides, while fixed asks for a plain pass. Pass to mixed is
    // newly failing; fail to mixed is in neither list.
    const bool failA = r.a == Outcome::fail || r.a == Outcome::mixed;
    const bool failB = r.b == Outcome::fail || r.b == Outcome::mixed;
    if (failB && !failA) c.newlyFailing.push_back(r);
    if (failA && r.b == Outcome::pass) c.fixed.push_back(r);
    // Without times the median is 0, and a test skipped on one side would look like a large
    // change.
    if (!x.times.empty() && !it->second.times.empty()) {
      const double ra = static_cast<double>(r.aUs), rb = static_cast<double>(r.bUs);
      // From 100000 to 130000 counts as slower: the rise is 30000 and the new time is above
      // 125000. The next line applies the same limits the other way round.
      if (r.bUs - r.aUs >= 10000 && rb >= ra * 1.25) c.slower.push_back(r);
      if (r.aUs - r.bUs >= 10000 && ra >= rb * 1.25) c.faster.push_back(r);
    }
  }
  for (auto& [test, y] : *tb) {
    if (!ta->contains(test)) c.added.push_back(row(test, nullptr, &y));
  }
  auto byName = [](const CompareRow& x, const CompareRow& y) {
    return std::tie(x.test.package, x.test.name) < std::tie(y.test.package, y.test.name);
  };
  for (auto* list : {&c.newlyFailing, &c.fixed, &c.added, &c.removed}) {
    std::sort(list->begin(), list->end(), byName);
  }
  std::sort(c.slower.begin(), c.slower.end(),
            [](const CompareRow& x, const CompareRow& y) { return x.bUs - x.aUs > y.bUs - y.aUs; });
  std::sort(c.faster.begin(), c.faster.end(),
            [](const CompareRow& x, const CompareRow& y) { return x.aUs - x.bUs > y.aUs - y.bUs; });
  // Moved only now, since the tallies above read the run ids.
  c.a = std::move(a);
  c.b = std::move(b);
  return c;
}

// Writes the median times of the recent runs as a summary document, with tests sorted by name in
// each package. Without runs it is the document of an empty record.
Result<std::string> TimesDocument(Store& st, int64_t projectId,
                                  const std::optional<std::string>& branch, int recent) {
  RunQuery q;
  q.branch = branch;
  q.limit = recent;
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  data::TestStatsRecord rec;
  if (!runs->empty()) {
    auto names = testsById(st, projectId);
    if (!names) return Fail(names.error());
    auto tally = tallyRuns(st, runIdsOf(*runs));
    if (!tally) return Fail(tally.error());
    for (auto& [test, t] : *tally) {
      if (t.times.empty()) continue;
      auto it = names->find(test);
      if (it == names->end()) continue;
      data::TestStat s;
      s.Name = it->second.name;
      // Set for each test, even when failures gave some of its times; the document carries
      // medians, not outcomes.
      s.Result = "pass";
      // Microseconds to seconds: 1500000 becomes 1.5.
      s.Elapsed = static_cast<double>(MedianUs(t.times)) / 1e6;
      rec.Packages[it->second.package].Tests.push_back(std::move(s));
    }
    for (auto& [pkg, p] : rec.Packages) {
      std::sort(p.Tests.begin(), p.Tests.end(),
                [](const data::TestStat& a, const data::TestStat& b) { return a.Name < b.Name; });
    }
    // With the newest run first, the record spans from the start of the oldest run to the finish
    // of the newest.
    rec.Start = runs->back().start;
    rec.Finish = runs->front().finish;
  }
  std::string out;
  if (auto s = data::AppendSummaryDocument(out, rec); !s) return Fail(s.error());
  return out;
}

}  // namespace plumet::server
