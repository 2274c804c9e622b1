// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

// Signal handling of the whole tool, in one place. Children never inherit
// any of it: they start with an empty signal mask and SIGPIPE at its default
// action (see process.cpp).
//
// Policy:
//  - SIGPIPE is ignored for good at start-up: a write to a pipe or FIFO whose
//    reader has gone fails with EPIPE and is reported as that output's error;
//    the run goes on with its other outputs.
//  - SIGINT, SIGTERM and SIGHUP (unless ignored at start-up, so nohup keeps
//    working) are taken by one waiting thread. While a child runs in a
//    process group of its own, the signal is passed on to that group, which
//    gets a grace period to end before it is killed; the run then finishes
//    what it read (a copy-out is completed, the requested outputs written)
//    and ends the process by the same signal. With no child running, the
//    process ends by the signal at once, unless the main flow has taken that
//    on (InterruptsEndTheRun): then it is left to notice the signal at its
//    next step, do what must still be done (a backtest restores the starting
//    checkout) and end the process itself. Should the run not end within the
//    grace period, the waiting thread ends the process regardless. A second
//    interrupt meanwhile kills what is left of the child groups and ends the
//    process at once. Either way the signal exit hook (exit.h) runs last.
namespace plumet {

// Ignores SIGPIPE for the rest of the process's life.
void IgnoreSigpipe();

// Blocks SIGPIPE for the calling thread while it lives, for code that may
// run where SIGPIPE is not ignored (the upload, in tests): a peer that closes
// a connection while data is written must fail the write, not end the
// process. A SIGPIPE raised meanwhile is taken off the thread before the old
// mask comes back.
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

// Takes SIGINT, SIGTERM and SIGHUP off the calling thread and off every
// thread it starts afterwards, and handles them as described above, for the
// rest of the process's life. Create it before starting other threads; once.
class InterruptWatch {
 public:
  // `grace`: how long a child's group has after the signal before it is
  // killed, and then how long the run has to finish before the process ends
  // regardless.
  explicit InterruptWatch(std::chrono::milliseconds grace = std::chrono::seconds(10));
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::chrono::milliseconds grace_;
  sigset_t set_;
  sigset_t oldMask_;
};

// Sends interrupts to process group `pgid` while it lives: the owner of a
// child that runs in a group of its own holds one until it has reaped the
// child. An interrupt that came before it is passed on at once. Several may
// live at once (children on different threads).
class ForwardInterrupts {
 public:
  explicit ForwardInterrupts(pid_t pgid);
  ~ForwardInterrupts();
  ForwardInterrupts(const ForwardInterrupts&) = delete;
  ForwardInterrupts& operator=(const ForwardInterrupts&) = delete;

 private:
  pid_t pgid_;
};

// While one lives, an interrupt that comes while no child runs does not end
// the process at once: the main flow checks InterruptedBy between its steps,
// stops, and ends the process by the signal itself. For work that must not
// be cut short between two steps (the checkouts of a backtest).
class InterruptsEndTheRun {
 public:
  InterruptsEndTheRun();
  ~InterruptsEndTheRun();
  InterruptsEndTheRun(const InterruptsEndTheRun&) = delete;
  InterruptsEndTheRun& operator=(const InterruptsEndTheRun&) = delete;
};

// The signal that interrupted the process, 0 while none has. A run that sees
// it after its child ended finishes its copy-out, stops, and the entry ends
// the process with ExitProcessBySignal.
int InterruptedBy();

}  // namespace plumet
