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

// The 20 slowest tests and 10 slowest packages, to a.TextOut.
void PrintSlows(const TestAnalysis& a);
// One "--- FAIL" line per failed test, then the build output if the build failed.
void PrintFailuresShort(const TestAnalysis& a);

}  // namespace plumet
