// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/rerun_plan.h"
#include "app/test_ob.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/reruns.h"

namespace plumet {

// The reruns of one single run whose `go test` failed: up to
// ob.rerun.attempts attempts, each one `go test` per package with failed
// tests (-count=1, a -run pattern that selects exactly them), each
// analysed on its own.
class RerunSession {
 public:
  RerunSession(const testOb& ob, Logger& log) : ob_(ob), log_(log) {}

  // Runs the attempts after the first run `first` (whose CI view is
  // `run`). Every child's standard output also goes to `copyOut` when it is
  // not null. Returns the failure that stopped them (go could not start,
  // the analysis of a rerun failed); failed tests are no failure here.
  // Says on the console and in the log what it does and why not.
  Status Run(const TestAnalysis& first, const CiRun& run, Writer* copyOut);

  // Whether any attempt ran.
  bool Ran() const { return !attempts_.empty(); }
  // The analyses of the attempts after the first run, in order.
  const std::vector<std::unique_ptr<TestAnalysis>>& Attempts() const { return attempts_; }
  // The tests that ran again; set once Run has run an attempt.
  const Reruns* History() const { return history_ ? &*history_ : nullptr; }
  // Whether the run passes after its reruns: every failed test passed on a
  // rerun (and under -rerun-flaky fail, none needed one), no package failed
  // as a whole, nothing stopped the reruns.
  bool Passed() const;
  // The flaky tests and the tests that failed every attempt, one line each.
  void PrintReport() const;

 private:
  Status runAttempt(uint32_t k, RerunPlan& plan, Writer* copyOut);

  const testOb& ob_;
  Logger& log_;
  std::vector<std::unique_ptr<TestAnalysis>> attempts_;
  std::optional<Reruns> history_;
  RerunPlan last_;  // what still fails after the last attempt
  bool stopped_ = false;
};

}  // namespace plumet
