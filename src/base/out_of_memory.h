// SPDX-License-Identifier: MIT
#pragma once

// Running out of memory as a clean fatal error instead of the C++ runtime's
// abort: what is open is closed, one error record says why, and the exit
// status is 1.
namespace plumet {

// Sets a reserve of memory aside and makes every failed allocation (operator
// new, a std::bad_alloc that would end the process) call OutOfMemory. Once,
// at start-up.
void HandleOutOfMemory();

// Ends the process for want of memory: frees the reserve, runs the cleanups
// added with AddOutOfMemoryCleanup, logs "out of memory" at error level and
// exits with status 1. Should
// that take longer than a few seconds (another thread holds what it needs),
// the process ends with status 1 regardless. A second thread that runs out
// meanwhile waits for the first to end the process.
[[noreturn]] void OutOfMemory();

// Adds `cleanup` to what OutOfMemory runs first (e.g. finishing the files
// being written, so they stay readable).
void AddOutOfMemoryCleanup(void (*cleanup)());

}  // namespace plumet
