// SPDX-License-Identifier: MIT
#include "server/points.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "server/tags.h"

namespace plumet::server {

// Merges a project's runs into one point per branch and commit, and supplies the median, labels
// and filters that go with them. A caller may first let PreferLive settle the kind of run;
// CommitPoints then narrows its query with the filter, reads the runs from the store, groups,
// sorts and cuts them. CommitHistory turns that result round, and RunIdsOf flattens points back
// into run ids.
int64_t MedianUs(std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), v.end());
  if (v.size() % 2 == 1) return v[mid];
  const int64_t hi = v[mid];
  const int64_t lo = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid));
  // For an even count, the largest value before `mid` is the lower middle one: {10, 40, 20, 30}
  // gives hi 30, lo 20 and the median 25. The caller's vector is left reordered.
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

const char* RunKindText(RunKind k) {
  switch (k) {
    case RunKind::live:
      return "live";
    case RunKind::backtest:
      return "backtest";
    case RunKind::any:
      break;
  }
  return "";
}

std::optional<RunKind> ParseRunKind(std::string_view s) {
  if (s == "live") return RunKind::live;
  if (s == "backtest") return RunKind::backtest;
  if (s == "all") return RunKind::any;
  return std::nullopt;
}

RunQuery RunFilter::Narrow(RunQuery q) const {
  q.branch = branch;
  // For `any`, the flag already in `q` stays as it was.
  if (kind != RunKind::any) q.backtest = kind == RunKind::backtest;
  return q;
}

Result<RunFilter> PreferLive(Store& st, int64_t projectId, RunFilter f) {
  if (f.kind != RunKind::any) return f;
  RunQuery q;
  // One row is enough to learn whether live runs exist.
  q.limit = 1;
  q.branch = f.branch;
  q.backtest = false;
  auto live = st.Runs(projectId, q);
  if (!live) return Fail(live.error());
  if (!live->empty()) f.kind = RunKind::live;
  return f;
}

const char* CommitPoint::KindText() const {
  if (backtests == 0) return "live";
  if (Backtest()) return "backtest";
  return "live + backtest";
}

Result<std::vector<CommitPoint>> CommitPoints(Store& st, int64_t projectId, const RunFilter& f,
                                              int limit) {
  RunQuery q;
  // Several runs may merge into one point, so more are read than points wanted: a limit of 10
  // reads 40 runs, and gives fewer than 10 points if they cover fewer commits.
  q.limit = std::max(limit, 1) * 4;
  auto runs = st.Runs(projectId, f.Narrow(q));
  if (!runs) return Fail(runs.error());
  std::vector<CommitPoint> points;
  std::vector<std::set<std::string>> broken;  // per point
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (RunRow& r : *runs) {
    size_t at;
    if (r.commit.empty()) {
      at = points.size();
      points.emplace_back();
    } else {
      // A new key gets the index of the slot appended next; a known key keeps its old one.
      auto [it, fresh] = index.emplace(std::make_pair(r.branch, r.commit), points.size());
      if (fresh) points.emplace_back();
      at = it->second;
    }
    if (broken.size() < points.size()) broken.resize(points.size());
    // A set, so a package that failed in two shards counts once.
    for (auto& [pkg, why] : PackageFailures(ParseTags(r.tagsJSON))) broken[at].insert(pkg);
    CommitPoint& p = points[at];
    if (p.runs.empty()) {
      p.branch = r.branch;
      p.commit = r.commit;
      p.start = r.start;
    }
    if (r.start.Before(p.start)) p.start = r.start;
    p.clean = p.clean && r.clean && !r.dirty;
    p.backtests += r.backtest ? 1 : 0;
    p.pass += r.pass;
    p.fail += r.fail;
    p.skip += r.skip;
    p.other += r.other;
    p.durationUs = std::max(p.durationUs, ToUnixMicros(r.finish) - ToUnixMicros(r.start));
    // Moves the row away, so it must follow the reads of `r` above.
    p.runs.push_back(std::move(r));
  }
  // Must come before the sort, as `broken` is indexed by the unsorted positions.
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].brokenPackages = static_cast<int>(broken[i].size());
  }
  std::stable_sort(points.begin(), points.end(), [](const CommitPoint& a, const CommitPoint& b) {
    return b.start.Before(a.start);
  });
  if (std::ssize(points) > limit) points.resize(static_cast<size_t>(std::max(limit, 0)));
  return points;
}

Result<std::vector<CommitPoint>> CommitHistory(Store& st, int64_t projectId, const RunFilter& f,
                                               int limit) {
  auto points = CommitPoints(st, projectId, f, limit);
  if (!points) return Fail(points.error());
  std::reverse(points->begin(), points->end());
  return points;
}

std::vector<int64_t> RunIdsOf(const std::vector<CommitPoint>& points) {
  std::vector<int64_t> ids;
  for (const CommitPoint& p : points) {
    for (const RunRow& r : p.runs) ids.push_back(r.id);
  }
  return ids;
}

}  // namespace plumet::server
