// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "run/live_progress.h"
#include "summary/package_times.h"

// The live view of one run on standard error: the status area, redrawn at
// most ten times a second from what the analysis publishes, the heartbeat
// when go test stays silent, and the slow-test notices. It runs on a thread
// of its own while the stream is analysed.
namespace plumet {

struct LiveViewSettings {
  bool status = false;              // keep the status area on a terminal
  bool stdoutSameTerminal = false;  // standard output shares that terminal
  int64_t heartbeatNs = 0;          // 0: no heartbeat
  int64_t slowNs = 0;               // 0: no test counts as slow
  std::string label;                // what runs, for backtests and shards
  // Each test's median time in earlier runs, which a slow test exceeds
  // three times; null: none known. Outlives the view.
  const TestMedians* recorded = nullptr;
};

class LiveView {
 public:
  // Starts the thread when there is anything to show; `runStartNs` is the
  // steady-clock start of the run.
  LiveView(const LiveViewSettings& settings, const LiveProgress& progress, int64_t runStartNs);
  // Stops the thread and erases the status area.
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  void Stop();

 private:
  void loop();
  void tick(int64_t now);

  LiveViewSettings settings_;
  const LiveProgress& progress_;
  int64_t runStartNs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  // Used by the thread only.
  std::string shown_;
  uint64_t lastLines_ = 0;
  int64_t lastChangeNs_ = 0;
  std::set<std::string> slowNamed_;
};

}  // namespace plumet
