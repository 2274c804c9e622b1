// SPDX-License-Identifier: MIT
#include "base/out_of_memory.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "base/exit.h"

namespace plumet {

namespace {

// What the cleanups, the log record and the exit hook may allocate.
constexpr size_t kReserveBytes = 32 << 20;
constexpr unsigned kGraceSeconds = 10;

std::atomic<char*> reserve{nullptr};
std::array<std::atomic<void (*)()>, 8> cleanups{};
std::atomic<bool> ending{false};

void onAlarm(int) {
  ::_exit(1);
}

void onNewFailure() {
  OutOfMemory();
}

[[noreturn]] void onTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

void HandleOutOfMemory() {
  // Left untouched: an allocation fails for want of address space (a
  // `ulimit -v`, or a request the kernel refuses outright), and giving the
  // reserve back returns its address space. Touching it would only add its
  // size to every run's resident memory.
  reserve.store(new (std::nothrow) char[kReserveBytes]);
  std::set_new_handler(onNewFailure);
  std::set_terminate(onTerminate);
}

void AddOutOfMemoryCleanup(void (*cleanup)()) {
  for (auto& slot : cleanups) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, cleanup)) return;
  }
}

void OutOfMemory() {
  // Another thread is ending the process already: wait for it to.
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  delete[] reserve.exchange(nullptr);
  // A cleanup or the record may wait for a thread that itself ran out of
  // memory and waits here: the alarm ends the process then.
  ::signal(SIGALRM, onAlarm);
  ::alarm(kGraceSeconds);
  for (auto& slot : cleanups) {
    if (void (*cleanup)() = slot.load()) cleanup();
  }
  Fatal("out of memory");
}

}  // namespace plumet
