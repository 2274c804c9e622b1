// SPDX-License-Identifier: MIT
#include "app/backtest.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/ci_reports.h"
#include "app/single_run.h"
#include "base/exit.h"
#include "base/io.h"
#include "base/log.h"
#include "summary/markdown.h"

namespace plumet {

namespace {

Logger& loggerOf(testOb& ob) {
  return ob.logger ? *ob.logger : DefaultLogger();
}

// Takes the starting status or ends the process; nothing is checked out yet.
GitStatus takeBaseStatus() {
  auto st = GetGitStatus();
  if (!st) {
    maybefail(&st.error(), fmt::format("error getting git status, {}", st.error().message()));
  }
  return *st;
}

// Returns the working tree to `base` on every way out of a backtest: the
// ordinary return (destructor), and every exit after a checkout through the
// process exit hook: a fatal error, and an interrupt, which ends the process
// once the commit's tests have been stopped.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(GitStatus base) : base_(std::move(base)) {
    // A failed restore leaves the tree at a past commit: the status is 1
    // whatever it would have been.
    SetExitHook([base = base_] {
      if (!restoreHash(base)) ExitProcess(1);
    });
  }
  ~RestoreOnExit() {
    const bool restored = restoreHash(base_);
    SetExitHook({});
    if (!restored) ExitProcess(1);
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  GitStatus base_;
};

}  // namespace

namespace {

// Appends the job summary the runs of a backtest collected, once.
void appendSharedSummary(Logger& log, testOb& ob, const CiShared& shared) {
  if (!ob.gha || shared.stepSummary.empty()) return;
  const char* path = std::getenv("GITHUB_STEP_SUMMARY");
  if (path == nullptr || *path == '\0') return;
  if (!AppendStepSummary(log, path, shared.stepSummary) && ob.strict) {
    log.Error("strict: an output, report or upload failed");
    ob.strictFailed = true;
  }
}

}  // namespace

void backtestLoop(testOb& ob) {
  Logger& log = loggerOf(ob);
  ob.keepGoing = KeepGoing::Yes;
  Instant start = Now();
  GitStatus gitBaseStatus = takeBaseStatus();
  // GitHub's limits hold for the backtest as a whole: the commits share
  // the annotations and the one job summary.
  CiShared shared;
  shared.summaryRoom = kMarkdownLimit / std::max<size_t>(1, ob.backtestPoints.size());
  ob.ciShared = &shared;
  bool checkoutFailed = false;
  {
    RestoreOnExit restore(gitBaseStatus);

    backtestSortOldestFirst(ob.backtestPoints);
    for (const GitBacktest& point : ob.backtestPoints) {
      log.Info("backtest", {{"hash", point.Hash}, {"ct", point.CommitTime}});
      auto st = GitCheckout(point.Hash);
      if (!st) {
        log.Error("error checking backtest status", {{"hash", point.Hash}, {"err", st.error()}});
        checkoutFailed = true;
        break;
      }
      ob.gitStatus = std::move(*st);
      ob.fakeStart = point.CommitTime;
      testDoOne(ob);
    }
    appendSharedSummary(log, ob, shared);
    ob.ciShared = nullptr;
    if (!checkoutFailed) {
      Instant end = Now();
      log.Info("finish backtest loop", {{"n", ob.backtestPoints.size()},
                                        {"took", LogValue::Duration(end.Sub(start))},
                                        {"start", start},
                                        {"end", end}});
    }
  }
  // A loop that stopped on a checkout tested less than asked: a failure,
  // once the starting checkout is back.
  if (checkoutFailed || ob.strictFailed) ExitProcess(1);
}

void backtestOne(testOb& ob, const std::string& commitHash) {
  Logger& log = loggerOf(ob);
  ob.keepGoing = KeepGoing::Yes;
  GitStatus gitBaseStatus = takeBaseStatus();
  {
    RestoreOnExit restore(gitBaseStatus);

    auto st = GitCheckout(commitHash);
    if (!st) {
      log.Error("error checking backtest status", {{"hash", commitHash}, {"err", st.error()}});
    } else {
      // The checked-out commit's own times, for backdating.
      auto head = GetGitBacktests(Instant{}, 1, "");
      if (!head) {
        maybefail(&head.error(),
                  fmt::format("error getting git status, {}", head.error().message()));
      }
      if (head->empty()) Fatal("error getting git status, git log listed no commit at HEAD");
      ob.gitStatus = std::move(*st);
      ob.fakeStart = head->front().CommitTime;
      testDoOne(ob);
      if (!ob.strictFailed) return;
    }
  }
  // Nothing was tested, or -strict found a failed output: status 1, once
  // the starting checkout is back.
  ExitProcess(1);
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
