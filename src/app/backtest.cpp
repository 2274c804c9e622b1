// SPDX-License-Identifier: MIT
#include "app/backtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/ci_reports.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signals.h"
#include "summary/markdown.h"

namespace plumet {

namespace {

// The status line's name for the commit under test.
std::string commitLabel(const std::string& hash) {
  return "commit " + hash.substr(0, 12);
}

ModeEnd statusFailed(const Error& err) {
  return ModeEnd::Fatal(fmt::format("error getting git status, {}", err.message()));
}

// A run at a past commit as a backtest takes it: failing tests are recorded
// and the backtest goes on; a source that failed ends it with status 1
// (after the restore); an interrupt ends it by the signal.
std::optional<ModeEnd> stopAfter(const RunEnd& r, bool& outputsFailed) {
  if (r.interruptedBy != 0) return ModeEnd{0, r.interruptedBy, {}};
  if (!r.source) return ModeEnd{1, 0, {}};
  if (r.outputsFailed) outputsFailed = true;
  return std::nullopt;
}

// Appends the job summary the runs of a backtest collected, once; under
// -strict its failure fails the backtest.
void appendSharedSummary(const testOb& ob, const CiShared& shared, bool& outputsFailed) {
  if (!ob.gha || shared.stepSummary.empty()) return;
  const char* path = std::getenv("GITHUB_STEP_SUMMARY");
  if (path == nullptr || *path == '\0') return;
  if (!AppendStepSummary(ob.log(), path, shared.stepSummary) && ob.strict) {
    ob.log().Error("strict: an output, report or upload failed");
    outputsFailed = true;
  }
}

// An interrupt that came between the steps of a backtest, while no child
// ran: the backtest stops there.
std::optional<ModeEnd> interrupted() {
  if (int sig = InterruptedBy(); sig != 0) return ModeEnd{0, sig, {}};
  return std::nullopt;
}

// Returns the working tree to `base` after the backtest ended as `end`. A
// failed restore leaves the tree at a past commit: the status is then 1
// whatever it would have been.
ModeEnd restoreAfter(const GitStatus& base, ModeEnd end) {
  if (!restoreHash(base)) {
    end.status = 1;
    end.signal = 0;
  }
  return end;
}

ModeEnd testPoints(const testOb& ob, std::vector<GitBacktest>& points, Instant start,
                   CiShared* shared, const TestMedians* recorded, bool& outputsFailed) {
  Logger& log = ob.log();
  backtestSortOldestFirst(points);
  for (const GitBacktest& point : points) {
    if (auto stop = interrupted()) return *stop;
    log.Info("backtest", {{"hash", point.Hash}, {"ct", point.CommitTime}});
    auto st = GitCheckout(point.Hash);
    if (!st) {
      // The loop stops having tested less than asked: a failure.
      log.Error("error checking backtest status", {{"hash", point.Hash}, {"err", st.error()}});
      return ModeEnd{1, 0, {}};
    }
    // The run's records carry the tested commit and its time.
    RunInput in{sourceOf(ob), std::move(*st), point.CommitTime, commitLabel(point.Hash), shared};
    in.recorded = recorded;
    if (auto stop = interrupted()) return *stop;
    if (auto stop = stopAfter(testDoOne(ob, in), outputsFailed)) return *stop;
  }
  if (auto stop = interrupted()) return *stop;
  Instant end = Now();
  log.Info("finish backtest loop", {{"n", points.size()},
                                    {"took", LogValue::Duration(end.Sub(start))},
                                    {"start", start},
                                    {"end", end}});
  return {};
}

ModeEnd testOne(const testOb& ob, const std::string& commitHash, const TestMedians* recorded) {
  Logger& log = ob.log();
  auto st = GitCheckout(commitHash);
  if (!st) {
    // Nothing was tested: a failure.
    log.Error("error checking backtest status", {{"hash", commitHash}, {"err", st.error()}});
    return ModeEnd{1, 0, {}};
  }
  // The checked-out commit's own times, for backdating.
  auto head = GetGitBacktests(Instant{}, 1, "");
  if (!head) return statusFailed(head.error());
  if (head->empty()) {
    return ModeEnd::Fatal("error getting git status, git log listed no commit at HEAD");
  }
  RunInput in{sourceOf(ob), std::move(*st), head->front().CommitTime, commitLabel(commitHash)};
  in.recorded = recorded;
  if (auto stop = interrupted()) return *stop;
  bool outputsFailed = false;
  if (auto stop = stopAfter(testDoOne(ob, in), outputsFailed)) return *stop;
  return ModeEnd{outputsFailed ? 1 : 0, 0, {}};
}

}  // namespace

ModeEnd backtestLoop(const testOb& ob, std::vector<GitBacktest> backtestPoints,
                     const TestMedians* recorded) {
  Instant start = Now();
  // Nothing is checked out yet when this fails.
  auto gitBaseStatus = GetGitStatus();
  if (!gitBaseStatus) return statusFailed(gitBaseStatus.error());
  // From here on the restore runs on every way out, an interrupt included.
  InterruptsEndTheRun interrupts;
  // GitHub's limits hold for the backtest as a whole: the commits share
  // the annotations and the one job summary.
  CiShared shared;
  shared.summaryRoom = kMarkdownLimit / std::max<size_t>(1, backtestPoints.size());
  bool outputsFailed = false;
  ModeEnd end = testPoints(ob, backtestPoints, start, &shared, recorded, outputsFailed);
  appendSharedSummary(ob, shared, outputsFailed);
  if (outputsFailed && end.signal == 0 && end.fatal.empty()) end.status = 1;
  return restoreAfter(*gitBaseStatus, std::move(end));
}

ModeEnd backtestOne(const testOb& ob, const std::string& commitHash, const TestMedians* recorded) {
  auto gitBaseStatus = GetGitStatus();
  if (!gitBaseStatus) return statusFailed(gitBaseStatus.error());
  InterruptsEndTheRun interrupts;
  return restoreAfter(*gitBaseStatus, testOne(ob, commitHash, recorded));
}

bool restoreHash(const GitStatus& orig) {
  const std::string& target = orig.BranchName.empty() ? orig.CommitHash : orig.BranchName;
  auto st = GitCheckout(target);
  if (!st) {
    // One write, so the two pieces stay together.
    (void)Stderr().Write(
        fmt::format("error restoring original hash: {}\n{}", target, st.error().message()));
    return false;
  }
  return true;
}

}  // namespace plumet
