// SPDX-License-Identifier: MIT
#include "summary/reruns.h"

#include <algorithm>

namespace plumet {

namespace {

// Gathers each test that ran again with its runs across the attempts, judges what it came to, and
// corrects the first run's CI counts to match. Tests are matched between attempts by package and
// name, since a TestId belongs to one analysis. The constructor fills the list through add,
// AddNeverRan can extend it, and ApplyReruns then reads it, so tests that never ran must be added
// before that call. Everything rests on one notion of failing, in which a test cut short counts
// like a failed one.
bool failing(Outcome o) {
  return o == Outcome::Fail || o == Outcome::Unfinished;
}

}  // namespace

// A test without tries counts as Unfinished, so it is failing and lands in FinalFailure without a
// case of its own.
Outcome RerunTest::Last() const {
  return tries.empty() ? Outcome::Unfinished : tries.back().outcome;
}

Outcome RerunTest::Final() const {
  return Flaky() ? Outcome::Flaky : Last();
}

// Tries of Fail, Fail, Pass are flaky; Pass alone, from a test first seen in a rerun, is not, as
// no try failed.
bool RerunTest::Flaky() const {
  return !failing(Last()) && FailedTries() > 0;
}

bool RerunTest::FinalFailure() const {
  return failing(Last());
}

size_t RerunTest::FailedTries() const {
  return static_cast<size_t>(std::count_if(tries.begin(), tries.end(),
                                           [](const TestTry& t) { return failing(t.outcome); }));
}

Reruns::Reruns(std::vector<const TestAnalysis*> attempts) : attempts_(std::move(attempts)) {
  if (attempts_.empty()) return;
  const TestAnalysis& first = *attempts_[0];
  // A test ran again when a rerun has it and the first run failed it, cut it
  // short or never started it. A test that passed at first keeps that
  // result, also when a rerun ran it beside a failed one (the parent of a
  // subtest named "a/b" runs its subtest "a" too).
  for (size_t k = 1; k < attempts_.size(); k++) {
    const TestAnalysis& a = *attempts_[k];
    for (TestId id = 0; id < a.NumTests(); id++) {
      const std::string_view pkg = a.TestPackage(id);
      const std::string_view name = a.TestName(id);
      // No entry in the first run means the test never started there, so it is added whatever its
      // rerun gave.
      const std::optional<TestId> was = first.FindTest(pkg, name);
      if (was && !failing(CiTestOf(first, *was).outcome)) continue;
      add(pkg, name);
    }
  }
}

void Reruns::add(std::string_view package, std::string_view name) {
  auto key = std::make_pair(std::string(package), std::string(name));
  // A test met in several reruns is recorded at its first appearance only, with the tries of all
  // attempts collected then.
  if (index_.contains(key)) return;
  // The index is taken before emplace_back, so it is the position the new entry gets. The key is
  // copied here because its strings are moved out just below.
  index_.emplace(key, tests_.size());
  RerunTest& t = tests_.emplace_back();
  t.package = std::move(key.first);
  t.name = std::move(key.second);
  // Starts at attempt 0, so that the first run's failure is among the tries and Flaky can see it.
  for (size_t k = 0; k < attempts_.size(); k++) {
    const std::optional<TestId> id = attempts_[k]->FindTest(t.package, t.name);
    if (!id) continue;
    const CiTest ct = CiTestOf(*attempts_[k], *id);
    t.tries.push_back({static_cast<uint32_t>(k), *id, ct.outcome, ct.seconds});
  }
}

// May grow the vector, which invalidates pointers handed out earlier by Find and AddedIn.
void Reruns::AddNeverRan(std::string_view package, std::string_view name) {
  add(package, name);
}

const RerunTest* Reruns::Find(std::string_view package, std::string_view name) const {
  auto it = index_.find(std::make_pair(std::string(package), std::string(name)));
  return it == index_.end() ? nullptr : &tests_[it->second];
}

std::vector<const RerunTest*> Reruns::AddedIn(std::string_view package) const {
  std::vector<const RerunTest*> out;
  if (attempts_.empty()) return out;
  for (const RerunTest& t : tests_) {
    if (t.package == package && !attempts_[0]->FindTest(t.package, t.name)) out.push_back(&t);
  }
  return out;
}

size_t Reruns::NumFlaky() const {
  return static_cast<size_t>(
      std::count_if(tests_.begin(), tests_.end(), [](const RerunTest& t) { return t.Flaky(); }));
}

size_t Reruns::NumFinalFailures() const {
  return static_cast<size_t>(std::count_if(tests_.begin(), tests_.end(),
                                           [](const RerunTest& t) { return t.FinalFailure(); }));
}

Outcome FinalOutcome(const CiRun& run, const TestAnalysis& first, const CiTest& t) {
  if (run.reruns == nullptr) return t.outcome;
  const RerunTest* r = run.reruns->Find(first.TestPackage(t.id), first.TestName(t.id));
  return r != nullptr ? r->Final() : t.outcome;
}

namespace {

// Moves one test in or out of the counter its outcome belongs to; delta is +1 or -1.
void count(CiPackage& p, Outcome o, int delta) {
  auto add = [delta](uint32_t& n) { n = static_cast<uint32_t>(static_cast<int>(n) + delta); };
  switch (o) {
    case Outcome::Pass:
    case Outcome::Flaky:  // passed in the end
    case Outcome::Running:
      add(p.passed);
      break;
    case Outcome::Fail:
      add(p.failed);
      break;
    case Outcome::Skip:
      add(p.skipped);
      break;
    case Outcome::Unfinished:
      add(p.unfinished);
  }
}

}  // namespace

// Expects a freshly built run: the package counters are adjusted in place, while the run's totals
// are zeroed and summed again from them. The run keeps a pointer to the reruns, which must outlive
// its use.
void ApplyReruns(CiRun& run, const TestAnalysis& first, const Reruns& reruns) {
  run.reruns = &reruns;
  run.passed = run.failed = run.skipped = run.unfinished = 0;
  run.cases = run.failures = run.errors = 0;
  run.flaky = 0;
  for (CiPackage& p : run.packages) {
    for (TestId id : p.tests) {
      const RerunTest* r = reruns.Find(p.name, first.TestName(id));
      if (r == nullptr) continue;
      // Takes the test out under its old outcome before adding the last one. With 5 passed and 2
      // failed, a failure that passes on rerun leaves 6 passed, 1 failed and 1 flaky.
      count(p, CiTestOf(first, id).outcome, -1);
      count(p, r->Last(), +1);
      if (r->Flaky()) p.flaky++;
    }
    // Tests unknown to the first run have no old count to take back, so they are only added.
    for (const RerunTest* r : reruns.AddedIn(p.name)) {
      p.added++;
      count(p, r->Last(), +1);
      if (r->Flaky()) p.flaky++;
    }
    run.passed += p.passed;
    run.failed += p.failed;
    run.skipped += p.skipped;
    run.unfinished += p.unfinished;
    run.flaky += p.flaky;
    run.cases += p.Cases();
    run.failures += p.Failures();
    run.errors += p.Errors();
  }
}

}  // namespace plumet

namespace plumet {

void AppendTryText(const Reruns& reruns, const TestTry& t, CappedText& cap) {
  const TestAnalysis& a = reruns.Attempt(t.attempt);
  for (std::string_view out : a.TestOutputs(t.id)) cap.Append(out);
  if (t.outcome != Outcome::Unfinished) return;
  for (std::string_view out : a.PackageOutputsAfter(t.id)) cap.Append(out);
}

}  // namespace plumet
