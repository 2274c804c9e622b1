// SPDX-License-Identifier: MIT
#include "app/rerun.h"

#include <fmt/format.h>

#include "base/signals.h"
#include "run/rerun_args.h"
#include "run/sources.h"

namespace plumet {

namespace {

std::string_view testsWord(size_t n) {
  return n == 1 ? "test" : "tests";
}

}  // namespace

// PlanFirstRerun picks the targets, runAttempt runs them, and PlanNextRerun narrows them to what
// still fails, until none are left or the attempts are used up. The early returns leave history_
// unset, which makes Passed false.
Status RerunSession::Run(const TestAnalysis& first, const CiRun& run, Writer* copyOut) {
  RerunPlan plan = PlanFirstRerun(first, run);
  for (const RerunPlan::WholePackage& p : plan.wholePackageFailures) {
    log_.Info("not rerunning a package that failed as a whole",
              {{"package", p.name}, {"reason", p.reason}});
  }
  // Stored before the early returns and after each finished attempt, so Passed sees the packages
  // that failed as a whole.
  last_ = plan;
  if (plan.Empty()) return {};
  // The count is taken before never-started tests are added, so a crash that kept many tests from
  // starting does not use up the limit.
  if (plan.failures > static_cast<size_t>(ob_.rerun.maxFailures)) {
    // A change that breaks this many tests is broken, not flaky.
    log_.Warn("too many failed tests to rerun",
              {{"failed", plan.failures}, {"max", ob_.rerun.maxFailures}});
    return {};
  }
  // These pointers stay valid while attempts_ grows, since each analysis is held by its own
  // unique_ptr.
  std::vector<const TestAnalysis*> all{&first};
  for (uint32_t k = 1; k <= static_cast<uint32_t>(ob_.rerun.attempts) && !plan.Empty(); k++) {
    // Listing once is enough: PlanNextRerun keeps a target that has not run, so the added tests
    // carry over to later attempts.
    if (k == 1) {
      // Tests a dead test binary never started run too, so that none is lost.
      for (RerunPackage& p : plan.packages) {
        if (!p.crashed) continue;
        auto listed = ListPackageTests(log_, ob_.args, p.name);
        if (!listed) {
          // Without the list the package still reruns the failed tests already in its plan.
          log_.Warn("could not list the tests of a package",
                    {{"package", p.name}, {"err", listed.error()}});
          continue;
        }
        AddNeverStarted(p, first, *listed);
      }
    }
    Status st = runAttempt(k, plan, copyOut);
    all.push_back(attempts_.back().get());
    // runAttempt returns success on an interrupt, so the signal is checked here as well. The
    // cut-short attempt still goes into the history, but stopped_ keeps Passed false.
    if (!st || InterruptedBy() != 0) {
      stopped_ = true;
      history_.emplace(all);
      return st;
    }
    plan = PlanNextRerun(plan, *attempts_.back());
    last_ = plan;
  }
  history_.emplace(all);
  // Targets that never ran in any attempt are failures too.
  for (const RerunPackage& p : last_.packages) {
    for (const std::string& name : p.tests) {
      if (history_->Find(p.name, name) == nullptr) history_->AddNeverRan(p.name, name);
    }
  }
  return {};
}

Status RerunSession::runAttempt(uint32_t k, RerunPlan& plan, Writer* copyOut) {
  auto a = std::make_unique<TestAnalysis>();
  a->Logger = &log_;
  a->TextOut = &Stdout();
  a->ShowFailures = true;
  a->ShowProgress = ob_.showProgress;
  a->ShowPackageLines = ob_.pkgLines;
  // Stored before the first child starts, because Run reads attempts_.back() even when this
  // attempt fails.
  attempts_.push_back(std::move(a));
  TestAnalysis& an = *attempts_.back();
  for (const RerunPackage& p : plan.packages) {
    const std::string line =
        fmt::format("=== RERUN {}: {} {}, attempt {} of {}\n", p.name, p.tests.size(),
                    testsWord(p.tests.size()), k, ob_.rerun.attempts);
    if (Status st = Stdout().Write(line); !st) return st;
    ChildRun child{&log_, {goTestArgs(RerunArgs(ob_.args, p.name, p.tests))}, nullptr};
    if (copyOut != nullptr) child.openCopyOut = [copyOut]() -> Result<Writer*> { return copyOut; };
    Status st = processFromSubcommand(child, an);
    // Checked before the child's status, so that a child ended by the interrupt is not logged as a
    // failed rerun.
    if (InterruptedBy() != 0) return {};
    // A failed test is what a rerun expects; anything else stops them.
    if (!st && !st.error().Is(ErrorKind::subcommand)) {
      log_.Error("rerun failed", {{"package", p.name}, {"err", st.error()}});
      return st;
    }
  }
  return {};
}

bool RerunSession::Passed() const {
  // No history means that no attempt ran, for example because too many tests had failed, so the
  // first failure stands.
  if (stopped_ || !history_ || !last_.wholePackageFailures.empty()) return false;
  if (history_->NumFinalFailures() > 0) return false;
  if (ob_.rerun.flaky == FlakyPolicy::Fail && history_->NumFlaky() > 0) return false;
  return true;
}

void RerunSession::PrintReport() const {
  if (!history_) return;
  std::string flaky, failed;
  for (const RerunTest& t : history_->Tests()) {
    const size_t runs = t.tries.size();
    if (t.Flaky()) {
      flaky += fmt::format("--- FLAKY {} {} (failed {} of {} runs)\n", t.package, t.name,
                           t.FailedTries(), runs);
    } else if (t.FinalFailure()) {
      // Tests added by AddNeverRan have no tries, and "failed 0 of 0 runs" would say nothing about
      // them.
      failed += runs == 0 ? fmt::format("--- FAIL {} {} (never ran)\n", t.package, t.name)
                          : fmt::format("--- FAIL {} {} (failed {} of {} runs)\n", t.package,
                                        t.name, t.FailedTries(), runs);
    }
  }
  std::string text;
  if (!flaky.empty()) text += "# flaky tests\n" + flaky;
  if (!failed.empty()) text += "# failed after reruns\n" + failed;
  if (text.empty()) return;
  if (Status st = Stdout().Write(text); !st) log_.Error("output error", {{"err", st.error()}});
}

}  // namespace plumet
