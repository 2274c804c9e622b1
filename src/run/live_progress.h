// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "run/outcome.h"

// What a run has done so far, as a live view shows it: the analysis thread
// publishes counts and the tests that are running; another thread reads a
// snapshot at its own pace. Publishing costs an atomic add per line and a
// short lock per test start and result.
namespace plumet {

class LiveProgress {
 public:
  struct Running {
    std::string name;         // package, a blank, the test's name
    int64_t startNs = 0;      // steady-clock time of its first event
    uint32_t packageLen = 0;  // the package's part of `name`
    // The time it has run, as go test counts a test's time: without the
    // spans it waited paused (a parallel test until its turn).
    int64_t ranNs = 0;      // before its last pause
    int64_t resumedNs = 0;  // when it last began or went on running; 0 while paused

    std::string_view Package() const { return std::string_view(name).substr(0, packageLen); }
    std::string_view Test() const {
      return packageLen < name.size() ? std::string_view(name).substr(packageLen + 1) : "";
    }
    int64_t RanNs(int64_t nowNs) const { return ranNs + (resumedNs != 0 ? nowNs - resumedNs : 0); }
  };
  struct Snapshot {
    uint64_t lines = 0;  // lines read from the stream
    uint32_t passed = 0, failed = 0, skipped = 0, unfinished = 0;
    uint32_t packagesDone = 0, packagesKnown = 0;
    std::vector<Running> running;  // longest running first
  };

  // --- the analysis thread ---
  void Line() { lines_.fetch_add(1, std::memory_order_relaxed); }
  void TestStarted(uint32_t id, std::string_view package, std::string_view name);
  // Test `id` paused (its "pause" event) and went on (its "cont" event).
  void TestPaused(uint32_t id);
  void TestResumed(uint32_t id);
  // Test `id` came to `o` (pass, fail, skip or unfinished): it runs no more.
  void TestEnded(uint32_t id, Outcome o);
  void PackageSeen(uint32_t pkg);
  void PackageDone(uint32_t pkg);

  // --- any thread ---
  // The counts and the running tests, at most `maxRunning` of them.
  Snapshot Take(size_t maxRunning) const;
  uint64_t Lines() const { return lines_.load(std::memory_order_relaxed); }

  // The steady clock in nanoseconds, as startNs counts it.
  static int64_t NowNs();

 private:
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint32_t> passed_{0}, failed_{0}, skipped_{0}, unfinished_{0};
  std::atomic<uint32_t> packagesDone_{0}, packagesKnown_{0};
  // By package id: 1 seen, 2 done. Only the analysis thread touches it.
  std::vector<uint8_t> packageState_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Running> running_;  // guarded by mu_
};

}  // namespace plumet
