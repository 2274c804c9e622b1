// SPDX-License-Identifier: MIT
#include "git/backtest.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/exit.h"
#include "base/io.h"
#include "base/log.h"
#include "run/single_run.h"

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

// Set by the SIGPIPE handler below: a write to a pipe whose reader is gone.
std::atomic<bool> brokenPipe{false};

extern "C" void onBrokenPipe(int) {
  brokenPipe.store(true);
}

// While a backtest runs, an interrupt, a termination request, a hang-up or a
// write to a closed pipe (`plumet ... | head`) would end the process with the
// tree at a past commit. The first three are blocked on this thread (and on
// every thread started after it; children get an empty mask, so `go test` and
// git see them as usual) and taken by one waiting thread; a broken pipe only
// sets a flag that thread looks at (the write itself fails). The waiting
// thread ends the process through ExitProcess: the exit hook restores the
// start, then the signal is raised again so the caller still sees the
// process ended by it. Signals ignored at start-up (nohup) stay ignored.
class InterruptRestore {
 public:
  explicit InterruptRestore(GitStatus base) : base_(std::move(base)) {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (ignored(sig)) continue;
      sigaddset(&set_, sig);
    }
    if (!ignored(SIGPIPE)) {
      struct sigaction sa {};
      sa.sa_handler = onBrokenPipe;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      pipeHandled_ = ::sigaction(SIGPIPE, &sa, &oldPipe_) == 0;
    }
    ::pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
    waiter_ = std::thread([this] { wait(); });
  }
  ~InterruptRestore() {
    stop_.store(true);
    waiter_.join();
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    if (pipeHandled_) ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  InterruptRestore(const InterruptRestore&) = delete;
  InterruptRestore& operator=(const InterruptRestore&) = delete;

 private:
  static bool ignored(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }

  void wait() {
    while (!stop_.load()) {
      timespec tick{0, 100'000'000};
      int sig = ::sigtimedwait(&set_, nullptr, &tick);
      if (sig <= 0 && brokenPipe.load()) sig = SIGPIPE;
      if (sig <= 0) continue;
      SetExitHook([base = base_, sig] {
        restoreHash(base);
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
      });
      ExitProcess(1);
    }
  }

  GitStatus base_;
  sigset_t set_;
  sigset_t oldMask_;
  struct sigaction oldPipe_ {};
  bool pipeHandled_ = false;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// Returns the working tree to `base` on every way out of a backtest: the
// ordinary return (destructor), every fatal exit after a checkout (the
// process exit hook) and an interrupt.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(GitStatus base) : interrupts_(base), base_(std::move(base)) {
    SetExitHook([base = base_] { restoreHash(base); });
  }
  ~RestoreOnExit() {
    restoreHash(base_);
    SetExitHook({});
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  InterruptRestore interrupts_;  // outlives the final restore in ~RestoreOnExit
  GitStatus base_;
};

}  // namespace

void backtestLoop(testOb& ob) {
  Logger& log = loggerOf(ob);
  ob.keepGoing = true;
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
  ob.keepGoing = true;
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

void restoreHash(const GitStatus& orig) {
  const std::string& target = orig.BranchName.empty() ? orig.CommitHash : orig.BranchName;
  auto st = GitCheckout(target);
  if (!st) {
    // One write, so the two pieces stay together.
    (void)Stderr().Write(
        fmt::format("error restoring original hash: {}\n{}", target, st.error().message()));
  }
}

}  // namespace plumet
