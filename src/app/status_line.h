// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/live_progress.h"
#include "summary/package_times.h"

// The texts of the live view: the status area at the bottom of a terminal
// and the heartbeat line for logs that would otherwise stay silent.
namespace plumet {

struct StatusInput {
  const LiveProgress::Snapshot* snap = nullptr;
  int64_t nowNs = 0;       // steady clock, as the snapshot's start times
  int64_t elapsedNs = 0;   // since the run began
  int64_t slowNs = 0;      // a test running longer is marked slow; 0: none is
  std::string_view label;  // what runs ("commit abc1234", "shard 2/4"); may be empty
  // Each test's median time in earlier runs (-shard-times); null: none known.
  const TestMedians* recorded = nullptr;
};

// A test with a recorded median is slow once it has run more than
// kSlowFactor times that long, and at least kSlowFloorNs: below a second a
// busy machine makes such factors common, and a test that took 1 ms is no
// hang at 3 ms. Its time is counted as go test counts it, without the
// spans it waited paused.
inline constexpr double kSlowFactor = 3;
inline constexpr int64_t kSlowFloorNs = 1'000'000'000;

// Whether the running test `r` counts as slow: it has run longer than
// `in.slowNs`, or than its recorded median allows.
struct Slowness {
  bool slow = false;
  std::optional<double> median;  // its median in seconds, when that made it slow
};
Slowness SlowOf(const StatusInput& in, const LiveProgress::Running& r);

// The notice that names a slow test once, where no status area shows it.
std::string SlowNotice(const LiveProgress::Running& r, int64_t nowNs, const Slowness& s);

// The status area for a terminal `width` columns wide: elapsed time,
// packages done of those known, tests passed, failed and skipped, and the
// longest-running tests with their time, as many as fit; one line when all
// of it fits, else two. Lines are joined by LF and each is narrower than
// `width`.
std::string RenderStatus(const StatusInput& in, int width);

// The heartbeat: go test has been silent for `silentNs`; names every
// running test (at most 20) with its time so far.
std::string HeartbeatLine(const StatusInput& in, int64_t silentNs);

// A short clock text: "3.2s" below a minute, "2m05s" below an hour, "1h02m"
// beyond.
std::string ShortDuration(int64_t ns);

}  // namespace plumet
