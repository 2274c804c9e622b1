// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

#include "base/error.h"

// The one way the tool ends its process on purpose, and the fatal check
// built on it.
namespace plumet {

// Ends the process with `status`, first running the hook set by SetExitHook
// (at most once; e.g. a backtest returning the working tree to its starting
// checkout). Every deliberate exit of the tool goes through here.
[[noreturn]] void ExitProcess(int status);
void SetExitHook(std::function<void()> hook);
// Ends the process as signal `sig` would have (the caller's shell sees
// 128+sig), first running the exit hook as ExitProcess does.
[[noreturn]] void ExitProcessBySignal(int sig);
// True once another thread has begun ending the process through ExitProcess.
bool ExitingOnAnotherThread();
// Blocks the calling thread for good: for a thread that must not act any
// more because another thread is ending the process (and running its hook).
[[noreturn]] void ParkForExit();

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
