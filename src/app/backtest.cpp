// SPDX-License-Identifier: MIT
#include "app/backtest.h"

#include <fmt/format.h>

#include "app/single_run.h"
#include "base/exit.h"
#include "base/io.h"
#include "base/log.h"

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

void backtestLoop(testOb& ob) {
  Logger& log = loggerOf(ob);
  ob.keepGoing = KeepGoing::Yes;
  Instant start = Now();
  GitStatus gitBaseStatus = takeBaseStatus();
  RestoreOnExit restore(gitBaseStatus);

  backtestSortOldestFirst(ob.backtestPoints);
  for (const GitBacktest& point : ob.backtestPoints) {
    log.Info("backtest", {{"hash", point.Hash}, {"ct", point.CommitTime}});
    auto st = GitCheckout(point.Hash);
    if (!st) {
      log.Error("error checking backtest status", {{"hash", point.Hash}, {"err", st.error()}});
      return;
    }
    ob.gitStatus = std::move(*st);
    ob.fakeStart = point.CommitTime;
    testDoOne(ob);
  }
  Instant end = Now();
  log.Info("finish backtest loop", {{"n", ob.backtestPoints.size()},
                                    {"took", LogValue::Duration(end.Sub(start))},
                                    {"start", start},
                                    {"end", end}});
}

void backtestOne(testOb& ob, const std::string& commitHash) {
  Logger& log = loggerOf(ob);
  ob.keepGoing = KeepGoing::Yes;
  GitStatus gitBaseStatus = takeBaseStatus();
  RestoreOnExit restore(gitBaseStatus);

  auto st = GitCheckout(commitHash);
  if (!st) {
    log.Error("error checking backtest status", {{"hash", commitHash}, {"err", st.error()}});
    return;
  }
  // The checked-out commit's own times, for backdating.
  auto head = GetGitBacktests(Instant{}, 1, "");
  if (!head) {
    maybefail(&head.error(), fmt::format("error getting git status, {}", head.error().message()));
  }
  if (head->empty()) Fatal("error getting git status, git log listed no commit at HEAD");
  ob.gitStatus = std::move(*st);
  ob.fakeStart = head->front().CommitTime;
  testDoOne(ob);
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
