// SPDX-License-Identifier: MIT
#include "base/signals.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <utility>

namespace plumet {

namespace {

// Set by the SIGPIPE handler of InterruptWatch: a write to a pipe whose
// reader is gone.
std::atomic<bool> brokenPipe{false};

extern "C" void onBrokenPipe(int) {
  brokenPipe.store(true);
}

bool ignoredAtStart(int sig) {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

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

InterruptWatch::InterruptWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigemptyset(&set_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (ignoredAtStart(sig)) continue;
    sigaddset(&set_, sig);
  }
  if (!ignoredAtStart(SIGPIPE)) {
    struct sigaction sa {};
    sa.sa_handler = onBrokenPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    pipeHandled_ = ::sigaction(SIGPIPE, &sa, &oldPipe_) == 0;
  }
  // Blocked before the waiter starts, so it inherits the mask too and the
  // signals can only be taken by sigtimedwait.
  ::pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
  waiter_ = std::thread([this] { wait(); });
}

InterruptWatch::~InterruptWatch() {
  stop_.store(true);
  waiter_.join();
  ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  if (pipeHandled_) ::sigaction(SIGPIPE, &oldPipe_, nullptr);
}

void InterruptWatch::wait() {
  // A short tick, so that the destructor's stop is seen without a signal.
  while (!stop_.load()) {
    timespec tick{0, 100'000'000};
    int sig = ::sigtimedwait(&set_, nullptr, &tick);
    if (sig <= 0 && brokenPipe.load()) sig = SIGPIPE;
    if (sig <= 0) continue;
    onSignal_(sig);
    return;
  }
}

void RaiseDefault(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

}  // namespace plumet
