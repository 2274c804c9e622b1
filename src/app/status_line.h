// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/live_progress.h"

// The texts of the live view: the status area at the bottom of a terminal
// and the heartbeat line for logs that would otherwise stay silent.
namespace plumet {

struct StatusInput {
  const LiveProgress::Snapshot* snap = nullptr;
  int64_t nowNs = 0;       // steady clock, as the snapshot's start times
  int64_t elapsedNs = 0;   // since the run began
  int64_t slowNs = 0;      // a test running longer is marked slow; 0: none is
  std::string_view label;  // what runs ("commit abc1234", "shard 2/4"); may be empty
};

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
