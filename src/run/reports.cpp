// SPDX-License-Identifier: MIT
// Stub: replaced by the analysis module's implementation.
#include "run/reports.h"

namespace plumet {
std::vector<TestTime> SlowTests(const TestAnalysis&) {
  return {};
}
std::vector<TestTime> SlowPackages(const TestAnalysis&) {
  return {};
}
void PrintSlows(const TestAnalysis&) {}
void PrintFailuresShort(const TestAnalysis&) {}
}  // namespace plumet
