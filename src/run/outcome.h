// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>

namespace plumet {

// What a test came to, as the analysis decides it from the test's events
// (TestAnalysis::TestOutcome), and, for the pass, fail and skip values, the
// first result event a test had (TestAnalysis::FirstResult). Every reader
// above the analysis takes a test's outcome from there; only the places that
// write it out turn it into text.
enum class Outcome : uint8_t {
  // No result yet: the test is running, or its result has not arrived.
  Running,
  Pass,
  // A fail event arrived, first or after a pass (a test run more than once).
  Fail,
  Skip,
  // No result, and none will come: its package failed, or the stream ended
  // before the package's own result (a timeout, a panic, os.Exit).
  Unfinished,
  // Failed, then passed when it was run again; never decided from one
  // stream alone.
  Flaky,
};

// The text a result has in the summary record and the CSV summary: "pass",
// "fail" or "skip", and empty for anything else (no result).
constexpr std::string_view ResultText(Outcome o) {
  switch (o) {
    case Outcome::Pass:
      return "pass";
    case Outcome::Fail:
      return "fail";
    case Outcome::Skip:
      return "skip";
    default:
      return {};
  }
}

}  // namespace plumet
