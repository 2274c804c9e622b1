// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/analysis.h"
#include "run/event.h"
#include "summary/data/record.h"

namespace plumet {

// A new summary record of the finished analysis `a`: one TestStat per test
// key, the git state the analysis carries and the run's first and last times.
data::TestStatsRecord GetStatsRecord(const TestAnalysis& a);
// The same record without its tests (Packages empty).
data::TestStatsRecord statsRecordWithoutTests(const TestAnalysis& a);
// The output GetStatsRecord carries for test `id` whose result is `result`,
// as the analysis's LogMode asks; empty when none is carried.
std::string statsTestLog(const TestAnalysis& a, TestId id, std::string_view result);

// The action of the first event that is "pass", "fail" or "skip"; empty when
// none is.
std::string getResultFromEvents(const std::vector<EventView>& events);

// The outputs of all `events`, in order, joined with nothing in between.
std::string getLogStringFromEvents(const std::vector<EventView>& events);

// A text to sort and what it belongs to; `hi` and `lo` are SortByName's.
struct NameKey {
  uint64_t hi;
  uint64_t lo;
  std::string_view name;
  uint32_t index;
};
// Sorts `es` in ascending byte order of the names.
void SortByName(std::span<NameKey> es);

// The packages with tests in the order their tests' keys take, or nullopt
// when a package path holds the key separator, so that no such order exists.
std::optional<std::vector<TestAnalysis::PackageId>> PackagesInKeyOrder(const TestAnalysis& a);

// Every test of `a` in ascending byte order of its test key, without
// building the keys.
std::vector<TestId> sortedTestIds(const TestAnalysis& a);

}  // namespace plumet
