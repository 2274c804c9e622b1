// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// Signal handling of the whole tool, in one place. Children never inherit
// any of it: they start with an empty signal mask and SIGPIPE at its default
// action (see process.cpp).
namespace plumet {

// Blocks SIGPIPE for the calling thread while it lives: a peer that closes a
// connection while data is written must fail the write, not end the process.
// A SIGPIPE raised meanwhile is taken off the thread before the old mask
// comes back.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

// Takes an interrupt, a termination request or a hang-up (those not ignored
// at start-up, so nohup keeps working) off the calling thread and off every
// thread it starts afterwards, and hands the first one that arrives to
// `onSignal` on a waiting thread of its own. A write to a closed pipe is
// handed over too, as SIGPIPE (the write itself fails). Create it before
// starting other threads; `onSignal` normally ends the process.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int sig)> onSignal);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void wait();

  std::function<void(int)> onSignal_;
  sigset_t set_;
  sigset_t oldMask_;
  struct sigaction oldPipe_ {};
  bool pipeHandled_ = false;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// Ends the process as `sig` would have: its default action, unblocked on
// this thread, raised.
void RaiseDefault(int sig);

}  // namespace plumet
