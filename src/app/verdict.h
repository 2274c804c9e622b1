// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/analysis.h"
#include "run/palette.h"

// The one human line a run ends with on a terminal, in a CI log or with
// -quiet: pass or fail, what failed, how much ran and how long it took.
namespace plumet {

struct VerdictCounts {
  size_t failed = 0;      // tests that failed
  size_t unfinished = 0;  // tests cut short (timeout, panic, os.Exit)
  size_t notBuilt = 0;    // packages that did not build or could not be set up
  size_t crashed = 0;     // packages that failed without a failed test
  size_t tests = 0;
  size_t packages = 0;
  bool goTestFailed = false;  // go test exited with a non-zero status
  int64_t elapsedNs = 0;
};

// The counts of `a`, which Analyze has finished.
VerdictCounts CountVerdict(const TestAnalysis& a, bool goTestFailed, int64_t elapsedNs);

// "FAIL  2 failed, 1 unfinished, 3 packages did not build · 6,000 tests in 29
// packages · 10.0s" or "ok  6,000 tests in 29 packages · 10.0s", with a LF.
// The first word takes the palette's colour.
std::string VerdictLine(const VerdictCounts& c, const Palette& colors);

// `n` with a comma between groups of three digits.
std::string GroupDigits(size_t n);

}  // namespace plumet
