// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/store.h"

// What the views share: which runs they read, and the runs of one commit
// taken together as one point of a history.
namespace plumet::server {

// Live runs (uploaded as they ran) or backtests (backdated to their commit).
enum class RunKind { any, live, backtest };
// "live", "backtest" or "" for any.
const char* RunKindText(RunKind k);
// The kind a "kind" query value names: "live", "backtest", "all" (any);
// nullopt for any other text.
std::optional<RunKind> ParseRunKind(std::string_view s);

// Which runs a view reads: one branch or every branch, and one kind or both.
// A branch alone (or nullopt, every branch) converts to a filter of both kinds.
struct RunFilter {
  RunFilter() = default;
  RunFilter(std::nullopt_t) {}
  RunFilter(std::optional<std::string> b, RunKind k = RunKind::any)
      : branch(std::move(b)), kind(k) {}
  std::optional<std::string> branch;  // nullopt: every branch
  RunKind kind = RunKind::any;

  // `q` narrowed to these runs.
  RunQuery Narrow(RunQuery q) const;
};

// `f` for the views of recent times: when no kind is chosen, live runs if the
// branch has any, else every run. Backtests often ran on another machine, so
// their times are no measure of the machines that run the tests now.
Result<RunFilter> PreferLive(Store& st, int64_t projectId, RunFilter f);

// The runs of one commit on one branch, merged (CI shards, reruns, repeated
// uploads). Runs without a commit hash stand alone.
struct CommitPoint {
  std::string branch;
  std::string commit;
  Instant start;             // the earliest start of its runs
  bool clean = true;         // every run on a clean tree
  int backtests = 0;         // how many of its runs are backdated
  std::vector<RunRow> runs;  // newest first
  int64_t pass = 0, fail = 0, skip = 0, other = 0;
  int64_t durationUs = 0;  // the longest of its runs
  int brokenPackages = 0;  // packages its runs' tags say failed as a whole

  // Every run backdated.
  bool Backtest() const { return !runs.empty() && backtests == std::ssize(runs); }
  // "live", "backtest" or "live + backtest".
  const char* KindText() const;
};

// The newest `limit` commit points of a project, newest first, from its
// newest `limit * 4` runs that `f` lets through.
Result<std::vector<CommitPoint>> CommitPoints(Store& st, int64_t projectId, const RunFilter& f,
                                              int limit);

// The same points oldest first, as the histories show them.
Result<std::vector<CommitPoint>> CommitHistory(Store& st, int64_t projectId, const RunFilter& f,
                                               int limit);
// The ids of every run of `points`.
std::vector<int64_t> RunIdsOf(const std::vector<CommitPoint>& points);

// A test's outcome on one commit point.
enum class Outcome { pass, fail, skip, mixed, none };
const char* OutcomeText(Outcome o);

int64_t MedianUs(std::vector<int64_t>& v);

// The current streak of `entries` (oldest first): when the newest entry is
// `in` one, the index of the streak's first entry and of the entry just
// before it (none when the streak reaches back to the oldest).
struct Streak {
  size_t first = 0;
  std::optional<size_t> before;
};
template <typename Entry, typename In>
std::optional<Streak> CurrentStreak(const std::vector<Entry>& entries, In in) {
  if (entries.empty() || !in(entries.back())) return std::nullopt;
  size_t i = entries.size() - 1;
  while (i > 0 && in(entries[i - 1])) --i;
  Streak s{i, std::nullopt};
  if (i > 0) s.before = i - 1;
  return s;
}

}  // namespace plumet::server
