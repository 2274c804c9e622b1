// SPDX-License-Identifier: MIT
#include "base/signals.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/exit.h"
#include "base/log.h"

namespace plumet {

namespace {

// The group interrupts go to, and the signal that came; shared by the
// waiting thread and the owners of children.
struct Forwarding {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> groups;  // the child groups running now
  int mainEnds = 0;           // InterruptsEndTheRun objects alive
  std::atomic<int> signal{0};
  bool interruptedTwice = false;
};

Forwarding& forwarding() {
  static Forwarding f;
  return f;
}

bool ignoredAtStart(int sig) {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Waits up to `d` for a further interrupt of `set`; true when one came.
bool anotherInterrupt(const sigset_t& set, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::sigtimedwait(&set, nullptr, &ts) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

// Takes the first interrupt and handles it as the policy in signals.h says.
void waitForInterrupt(sigset_t set, std::chrono::milliseconds grace) {
  int sig = 0;
  while (sig <= 0) {
    sig = ::sigwaitinfo(&set, nullptr);
  }
  Forwarding& f = forwarding();
  std::unique_lock lock(f.mu);
  f.signal.store(sig);
  if (f.groups.empty() && f.mainEnds == 0) {
    lock.unlock();
    ExitProcessBySignal(sig);
  }
  // Child groups run: pass the signal on, then give them their grace
  // period, then kill them. Once they are gone the run writes its outputs
  // and ends the process itself; should it not within the grace period,
  // this thread does. A second interrupt ends the process at once.
  for (pid_t g : f.groups) ::kill(-g, sig);
  lock.unlock();
  const auto gone = [&f] {
    std::lock_guard l(f.mu);
    return f.groups.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  while (!gone()) {
    if (anotherInterrupt(set, std::chrono::milliseconds(50))) {
      std::lock_guard l(f.mu);
      for (pid_t g : f.groups) ::kill(-g, SIGKILL);
      f.interruptedTwice = true;
      break;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard l(f.mu);
      for (pid_t g : f.groups) ::kill(-g, SIGKILL);
      killed = true;
    }
    if (killed && std::chrono::steady_clock::now() >= deadline + grace) break;
  }
  if (!f.interruptedTwice) (void)anotherInterrupt(set, grace);
  ExitProcessBySignal(sig);
}

}  // namespace

void IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE pending before the block is not ours to take away.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
}

SigpipeBlock::~SigpipeBlock() {
  if (!blocked_) return;
  if (!wasPending_) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

InterruptWatch::InterruptWatch(std::chrono::milliseconds grace) : grace_(grace) {
  sigemptyset(&set_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (ignoredAtStart(sig)) continue;
    sigaddset(&set_, sig);
  }
  // Blocked before the waiter starts, so it inherits the mask too and the
  // signals can only be taken by sigwaitinfo.
  ::pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
  // Detached, with its own copies: it ends the process, or lives until the
  // process ends, whatever becomes of this object.
  std::thread([set = set_, grace = grace_] { waitForInterrupt(set, grace); }).detach();
}

ForwardInterrupts::ForwardInterrupts(pid_t pgid) : pgid_(pgid) {
  Forwarding& f = forwarding();
  std::lock_guard lock(f.mu);
  f.groups.push_back(pgid);
  // Started just after the signal came: it ends at once too.
  if (int sig = f.signal.load(); sig != 0) ::kill(-pgid, sig);
}

ForwardInterrupts::~ForwardInterrupts() {
  Forwarding& f = forwarding();
  {
    std::lock_guard lock(f.mu);
    std::erase(f.groups, pgid_);
  }
  f.cv.notify_all();
}

InterruptsEndTheRun::InterruptsEndTheRun() {
  Forwarding& f = forwarding();
  std::lock_guard lock(f.mu);
  f.mainEnds++;
}

InterruptsEndTheRun::~InterruptsEndTheRun() {
  Forwarding& f = forwarding();
  std::lock_guard lock(f.mu);
  f.mainEnds--;
}

int InterruptedBy() {
  return forwarding().signal.load();
}

}  // namespace plumet
