// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/analysis.h"
#include "summary/ci_model.h"

// The tests of a run that failed and ran again, with every run each had:
// what the CI reports show as flaky (failed, then passed) or as failed on
// every attempt.
namespace plumet {

// One run of a test: the attempt it belongs to (0: the first run), its id in
// that attempt's analysis, its outcome and its time.
struct TestTry {
  uint32_t attempt = 0;
  TestId id = 0;
  Outcome outcome = Outcome::Pass;
  double seconds = 0;
};

// A test that failed, was cut short or never started in the first run, and
// the runs it had since.
struct RerunTest {
  std::string package;
  std::string name;
  std::vector<TestTry> tries;  // in attempt order; empty: it never ran

  // The outcome of its last run; Unfinished when it never ran.
  Outcome Last() const;
  // What it came to: Flaky when it failed or was cut short and its last
  // run passed or skipped, else the outcome of its last run.
  Outcome Final() const;
  // It failed or was cut short, and its last run passed or skipped.
  bool Flaky() const;
  // It ends failed (also: never ran).
  bool FinalFailure() const;
  // Its runs that failed or were cut short.
  size_t FailedTries() const;
};

// The attempts of a run and the tests that ran again in them.
class Reruns {
 public:
  // `attempts[0]` is the first run, each later one the analysis of one
  // rerun attempt; all must outlive this.
  explicit Reruns(std::vector<const TestAnalysis*> attempts);

  // Adds a test that was to run again but never did (its package died
  // every time before it started).
  void AddNeverRan(std::string_view package, std::string_view name);

  const std::vector<const TestAnalysis*>& Attempts() const { return attempts_; }
  // The test `name` of `package`, if it ran again.
  const RerunTest* Find(std::string_view package, std::string_view name) const;
  // Every test that ran again, in order of first appearance.
  const std::vector<RerunTest>& Tests() const { return tests_; }
  // The tests of `package` that the first run does not have, in order.
  std::vector<const RerunTest*> AddedIn(std::string_view package) const;
  // The analysis of attempt `attempt`.
  const TestAnalysis& Attempt(uint32_t attempt) const { return *attempts_[attempt]; }

  size_t NumFlaky() const;
  size_t NumFinalFailures() const;

 private:
  void add(std::string_view package, std::string_view name);
  std::vector<const TestAnalysis*> attempts_;
  std::vector<RerunTest> tests_;
  std::map<std::pair<std::string, std::string>, size_t, std::less<>> index_;
};

// The CI view of `run` once the reruns are known: each test that ran again
// counted by its final outcome, flaky tests among the passed (or skipped)
// and counted as flaky too, and the tests that first ran in a rerun added.
void ApplyReruns(CiRun& run, const TestAnalysis& first, const Reruns& reruns);

// What `t` of the first run came to under `run`'s reruns (none: its own
// outcome); Flaky for a flaky test.
Outcome FinalOutcome(const CiRun& run, const TestAnalysis& first, const CiTest& t);

}  // namespace plumet

namespace plumet {

// The failure text of `t`, a run of a test in attempt `t.attempt`: its
// output, and when it was cut short the package's output after it (the panic
// or the timeout's goroutine dump).
void AppendTryText(const Reruns& reruns, const TestTry& t, CappedText& cap);

}  // namespace plumet
