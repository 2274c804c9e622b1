// SPDX-License-Identifier: MIT
#include "base/exit.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/log.h"

namespace plumet {
namespace {

struct ExitState {
  std::mutex hookMu;
  std::function<void()> hook;
  std::mutex runMu;  // held by the first exiting thread until the process ends
  std::atomic<std::thread::id> hookThread{};
};

// Never destroyed: a thread may still be exiting while static destructors
// would run.
ExitState& exitState() {
  static auto* s = new ExitState();
  return *s;
}

}  // namespace

void SetExitHook(std::function<void()> hook) {
  ExitState& s = exitState();
  std::lock_guard lock(s.hookMu);
  s.hook = std::move(hook);
}

namespace {

// Ends the process: by signal `sig` when it is non-zero, after running the
// exit hook once (its default action, as if it had never been caught), else,
// or should the signal not end it, with `status`.
[[noreturn]] void exitAfterHook(int status, int sig) {
  ExitState& s = exitState();
  // The hook itself ending the process (a Fatal inside it) must not run it
  // again: exit at once.
  if (s.hookThread.load() == std::this_thread::get_id()) std::_Exit(status);
  // Another thread exiting while the hook runs waits here until the hook's
  // thread ends the process, so the hook always completes.
  s.runMu.lock();
  s.hookThread.store(std::this_thread::get_id());
  if (sig != 0) {
    std::function<void()> hook;
    {
      std::lock_guard lock(s.hookMu);
      hook = std::move(s.hook);
      s.hook = nullptr;
    }
    if (hook) hook();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
  // _Exit, not exit: no static destructor runs while other threads may
  // still use the objects they would destroy.
  std::_Exit(status);
}

}  // namespace

void ExitProcess(int status) {
  exitAfterHook(status, 0);
}

void ExitProcessBySignal(int sig) {
  exitAfterHook(128 + sig, sig);
}

void Fatal(std::string_view msg, std::source_location loc) {
  DefaultLogger().Log(Level::Error, msg, {}, loc);
  ExitProcess(1);
}

}  // namespace plumet
