// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// Counting tests' outcomes and times over sets of runs, for the views.
namespace plumet::server {

// Pass/fail/skip/none seen, one bit each.
inline uint8_t BitOf(TestResult r) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(r));
}

// The outcome of a test that showed the results in `bits`.
Outcome OutcomeOf(uint8_t bits);

// Every test of the project by its id.
Result<std::unordered_map<int64_t, TestRow>> TestsById(Store& st, int64_t projectId);

std::vector<int64_t> RunIdsOf(const std::vector<RunRow>& runs);

// Per test: the outcome bits and the times of its passes and failures.
struct Tally {
  uint8_t bits = 0;
  std::vector<int64_t> times;
};

Result<std::unordered_map<int64_t, Tally>> TallyRuns(Store& st, std::span<const int64_t> ids);

}  // namespace plumet::server
