// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "app/test_ob.h"
#include "base/error.h"
#include "base/log.h"
#include "summary/package_times.h"

// The times of earlier runs that -shard-times names, read once per
// invocation: each package's time for the shard plan, and each test's
// median for the slow marks of the live view.
namespace plumet {

struct RecordedTimes {
  PackageSeconds packages;           // each package's mean over the summaries that have it
  std::optional<TestMedians> tests;  // each test's median; only when asked for
};

// Whether the tests' own times are kept besides the package times.
enum class KeepTestTimes { no, yes };

// What becomes of a summary that cannot be read.
enum class TimesFault {
  // An error with the message the process ends with; a file or pattern that
  // finds nothing is a warning. For the shard plan, which needs the times.
  fail,
  // A warning, and the file is left out; a file or pattern that finds
  // nothing is logged at debug level only. For the slow marks alone.
  skip,
};

// Reads the summaries `list` names: comma-separated paths or globs.
Result<RecordedTimes> ReadRecordedTimes(Logger& log, const std::string& list, KeepTestTimes keep,
                                        TimesFault fault);

// The test medians for a run that is not a shard: read when `list` names
// summaries and `view` shows anything live; none otherwise.
std::optional<TestMedians> MediansForView(Logger& log, const std::string& list,
                                          const TerminalView& view);

}  // namespace plumet
