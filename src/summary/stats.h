// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/analysis.h"
#include "run/event.h"
#include "summary/data/record.h"
#include "summary/send_log.h"

namespace plumet {

// What a summary record carries besides the analysis: the git state of the
// working tree the tests ran in (all empty when none was taken) and which
// tests carry their collected output.
struct RecordContext {
  bool GitClean = false;
  bool GitDirty = false;
  std::string GitCommitHash;
  std::string GitBranch;
  SendLogMode LogMode = SendLogNever;
  // The document's "tags"; none: written as null.
  std::optional<std::map<std::string, std::string>> Tags;
};

// A new summary record of the finished analysis `a`: one TestStat per test
// key, the git state of `ctx` and the run's first and last times. It holds
// what VisitRecordTests visits; the summary document is written from the
// same visit.
data::TestStatsRecord GetStatsRecord(const TestAnalysis& a, const RecordContext& ctx);
// The same record without its tests (Packages empty).
data::TestStatsRecord statsRecordWithoutTests(const TestAnalysis& a, const RecordContext& ctx);
// The output the record carries for test `id` whose first result is
// `result`, as `mode` asks; empty when none is carried.
std::string statsTestLog(const TestAnalysis& a, SendLogMode mode, TestId id, Outcome result);

// One test as the summary record carries it.
struct RecordTest {
  std::string_view name;
  Outcome result;  // the first result
  double elapsed;  // seconds; 0 without a time
  std::string log;
};

// The tests of the summary record of `a`, in the record's order: for each
// package with tests, in byte order of its path, onPackage(path), then
// onTest(RecordTest&&) for each of its tests in the order of their first
// event.
template <typename OnPackage, typename OnTest>
void VisitRecordTests(const TestAnalysis& a, const RecordContext& ctx, OnPackage&& onPackage,
                      OnTest&& onTest) {
  std::vector<TestAnalysis::PackageId> pkgs = a.PackagesWithTests();
  std::sort(pkgs.begin(), pkgs.end(),
            [&a](auto x, auto y) { return a.PackageName(x) < a.PackageName(y); });
  for (TestAnalysis::PackageId p : pkgs) {
    onPackage(a.PackageName(p));
    for (TestId id : a.PackageTests(p)) {
      const Outcome first = a.FirstResult(id);
      onTest(RecordTest{a.TestName(id), first, a.TestTime(id).value_or(0.0),
                        statsTestLog(a, ctx.LogMode, id, first)});
    }
  }
}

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
