// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

#include "base/error.h"

// The ways the tool ends its process on purpose, and the fatal check built
// on them. Only the process entry, the fatal check and the interrupt
// handling (signals.h) call them: the run modes return what happened and the
// entry ends the process.
namespace plumet {

// Ends the process with `status`. Should another thread be ending the
// process by a signal meanwhile, waits for that to complete instead.
[[noreturn]] void ExitProcess(int status);
// Ends the process as signal `sig` would have (the caller's shell sees
// 128+sig), first running the signal exit hook.
[[noreturn]] void ExitProcessBySignal(int sig);
// Sets the signal exit hook: what must still happen when an interrupt ends
// the process, on whatever thread ends it (e.g. putting a terminal back in
// order). It runs at most once, only from ExitProcessBySignal, and must not
// wait for other threads. An exit through ExitProcess runs no hook: the code
// that ends the process that way has already done its cleanup.
void SetExitHook(std::function<void()> hook);

// Logs `msg` at error level through the default logger and ends the process
// with exit status 1 (all writers are unbuffered, so nothing is lost).
[[noreturn]] void Fatal(std::string_view msg,
                        std::source_location loc = std::source_location::current());
// The fatal check: with an error, Fatal(msg); without one, nothing.
inline void maybefail(const Error* err, std::string_view msg,
                      std::source_location loc = std::source_location::current()) {
  if (err != nullptr) Fatal(msg, loc);
}

}  // namespace plumet
