// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "run/analysis.h"

namespace plumet {

// One entry of a slow list: a test key (or a package path) and its seconds.
struct TestTime {
  std::string TestKey;
  double Seconds;
};

// Tests (from TestTimes) and packages (from PackageTestTimes), slowest first.
std::vector<TestTime> SlowTests(const TestAnalysis& a);
std::vector<TestTime> SlowPackages(const TestAnalysis& a);

// The live failure block of test `id`, printed by the analysis when a fail
// event of the test arrives: a "--- FAIL:" header, then the output of each of
// the test's events so far, as stored. A failed header write is ignored; the
// first failed output write is returned.
Status PrintFailureBlock(const TestAnalysis& a, TestId id);

// The live failure block of unfinished test `id`: the same as for a failed
// test, followed by the package's output after the test's last event.
Status PrintUnfinishedBlock(const TestAnalysis& a, TestId id);

// The 20 slowest tests and 10 slowest packages, to a.TextOut.
void PrintSlows(const TestAnalysis& a);
// One "--- FAIL" line per failed test, one ending in " (unfinished)" per
// unfinished test, then the build output if the build failed.
void PrintFailuresShort(const TestAnalysis& a);

}  // namespace plumet
