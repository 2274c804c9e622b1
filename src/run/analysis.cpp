// SPDX-License-Identifier: MIT
// The stream analysis: the rules applied to each event as it arrives (run
// span, result lists, progress records, live failure blocks, counts), the
// echo of undecodable lines and the test times computed at the end. The
// events themselves are kept by the event store.
#include "run/analysis.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "run/event_store.h"
#include "run/line_scan.h"
#include "run/reports.h"

namespace plumet {

namespace {

// Whole seconds plus the remaining nanoseconds divided by 1e9.
double nsToSeconds(int64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace

TestAnalysis::TestAnalysis() : store_(std::make_unique<EventStore>()) {}
TestAnalysis::~TestAnalysis() = default;

Status TestAnalysis::processEvent(const EventView& ev) {
  auto s = apply(ev);
  syncUnhandled();
  return s;
}

Status TestAnalysis::apply(const EventView& ev) {
  EventStore& st = *store_;
  // The run span counts every timestamped event, test or other; the zero
  // instant means "no time" here as everywhere.
  if (ev.Time && !ev.Time->IsZero()) {
    if (FirstTime.IsZero() || ev.Time->Before(FirstTime)) FirstTime = *ev.Time;
    if (LastTime.IsZero() || ev.Time->After(LastTime)) LastTime = *ev.Time;
  }

  if (ev.Package.empty() || ev.Test.empty()) {
    auto added = st.AddOtherEvent(ev);
    if (!added) return std::unexpected(added.error());
    const EventStore::TextId act = added->action;
    if (act == EventStore::kBuildFail) BuildFailed = true;
    // Go 1.24 and later send the compiler's output as events; it is shown
    // where older versions show it, as it arrives. A failed write loses
    // nothing: the failure report and the CI reports still hold it.
    if (BuildOut != nullptr && added->package == 0 && !ev.Output.empty() &&
        ev.Action == "build-output") {
      (void)BuildOut->Write(ev.Output);
    }
    if (added->package == 0) return {};
    if (Live != nullptr) Live->PackageSeen(added->package);
    if (ev.Test.empty() && !ev.Output.empty()) {
      if (ShowAllOutput) {
        if (auto s = outputLine(ev.Output); !s) return s;
      } else if (ShowPackageLines) {
        if (auto s = packageLine(added->package, ev.Output); !s) return s;
      }
    }
    // A package's own pass, fail or skip ends its tests, as a rule: when it
    // failed, those still without a result were cut short (a timeout, a
    // panic, os.Exit). In a package that passed, they passed.
    if (act == EventStore::kPass || act == EventStore::kFail || act == EventStore::kSkip) {
      if (Live != nullptr) Live->PackageDone(added->package);
      if (packageEnded_.size() <= added->package) packageEnded_.resize(added->package + 1);
      packageEnded_[added->package] = true;
      unfinishedShownAfter_ = UINT32_MAX;
      if (added->package < benchPackages_.size() && benchPackages_[added->package]) {
        passParentBenchmarks(added->package);
      }
      if (!st.PackageTests(added->package).empty() && act == EventStore::kFail) {
        if (auto s = findUnfinished(added->package); !s) return s;
      }
      if (ShowPackageLines) {
        if (auto s = flushHeld(added->package); !s) return s;
      }
      if (st.PackageTests(added->package).empty()) return {};
      if (OnPackageDone != nullptr) OnPackageDone->PackageDone(*this, added->package);
    }
    return {};
  }

  const size_t testsBefore = st.NumTests();
  auto added = st.AddTestEvent(ev);
  if (!added) return std::unexpected(added.error());
  const TestId id = added->test;
  const EventStore::TextId act = added->action;
  if (Live != nullptr) {
    if (id >= testsBefore) {
      Live->PackageSeen(st.TestPackage(id));
      Live->TestStarted(id, ev.Package, ev.Test);
    }
    // A parallel test waits for its turn between these two; go test leaves
    // the wait out of the test's time, and so does the live view.
    if (ev.Action == "pause") {
      Live->TestPaused(id);
    } else if (ev.Action == "cont") {
      Live->TestResumed(id);
    }
  }
  if (IsBenchmarkName(ev.Test)) {
    if (auto s = benchmarkEvent(id, act, ev); !s) return s;
  }
  if (ShowAllOutput && !ev.Output.empty()) {
    if (auto s = outputLine(ev.Output); !s) return s;
  }
  if (act == EventStore::kPass || act == EventStore::kSkip) {
    (act == EventStore::kPass ? Passed : Skipped).push_back(id);
    if (Live != nullptr)
      Live->TestEnded(id, act == EventStore::kPass ? Outcome::Pass : Outcome::Skip);
    if (ShowProgress) {
      Logger->Info(act == EventStore::kPass ? "pass" : "skip",
                   {{"package", ev.Package}, {"test", ev.Test}});
    }
  } else if (act == EventStore::kFail) {
    Failed.push_back(id);
    if (Live != nullptr) Live->TestEnded(id, Outcome::Fail);
    if (ShowProgress) Logger->Info("fail", {{"package", ev.Package}, {"test", ev.Test}});
    // The block includes this fail event's own output; a failed write of it
    // ends the analysis like any console write.
    if (ShowFailures && !ShowAllOutput) return PrintFailureBlock(*this, id);
  } else {
    // Counted per action id and turned into texts only when the map is read.
    if (unhandled_.size() <= act) unhandled_.resize(act + 1);
    unhandled_[act]++;
  }
  return {};
}

void TestAnalysis::syncUnhandled() {
  // Rebuilt whole from the counters: cheap, as streams use few actions, and
  // done only when the map is read, never per event.
  UnhandledActionCount.clear();
  for (size_t a = 0; a < unhandled_.size(); a++) {
    if (unhandled_[a] != 0) {
      UnhandledActionCount[std::string(store_->Text(static_cast<uint32_t>(a)))] = unhandled_[a];
    }
  }
}

Status TestAnalysis::findUnfinished(uint32_t pkg) {
  const EventStore& st = *store_;
  if (unfinishedSeen_.size() < st.NumTests()) unfinishedSeen_.resize(st.NumTests());
  for (TestId id : st.PackageTests(pkg)) {
    if (st.TestResult(id) != EventStore::kNone || unfinishedSeen_[id]) continue;
    unfinishedSeen_[id] = true;
    Unfinished.push_back(id);
    if (Live != nullptr) Live->TestEnded(id, Outcome::Unfinished);
    if (ShowFailures && !ShowAllOutput) {
      unfinishedShownAfter_ = std::min(unfinishedShownAfter_, st.LastEvent(id));
      if (auto s = PrintUnfinishedBlock(*this, id); !s) return s;
    }
  }
  return {};
}

Status TestAnalysis::echoLine(std::string_view raw, const Error& err) {
  // The level is checked first: a flood of bad lines must not pay for
  // records nobody reads.
  if (Logger->Enabled(Level::Debug)) Logger->Debug("json err", {{"err", err}});
  if (auto s = TextOut->Write(raw); !s) return s;
  if (auto s = TextOut->Write("\n"); !s) return s;
  if (auto fail = ParsePackageFailLine(raw)) PackageFailLines.push_back(std::move(*fail));
  // Counted after the echo, so the line that crosses the limit is still shown.
  NonJSONLines++;
  if (NonJSONLines > 100) return Fail(ErrorKind::generic, "too many non JSON lines");
  return {};
}

Status TestAnalysis::Analyze(Reader& in) {
  // A further stream adds to what the ones before it left; the test times
  // are computed afresh over all of them at its end.
  timesComputed_ = false;
  analyzing_ = true;
  struct Done {
    bool& analyzing;
    ~Done() { analyzing = false; }
  } done{analyzing_};

  // Counts and applies the lines in stream order, on this thread.
  class Sink final : public LineSink {
   public:
    explicit Sink(TestAnalysis& a) : a_(a) {}
    Status Line(std::string_view raw, const EventView* ev, const Error* err) override {
      if (a_.Live != nullptr) a_.Live->Line();
      a_.StreamLines++;
      a_.StreamBytes += static_cast<int64_t>(raw.size()) + 1;
      if (ev == nullptr) return a_.echoLine(raw, *err);
      a_.GoodJSONLines++;
      return a_.apply(*ev);
    }
    // The waits for lines still being decoded give the package observer a turn.
    bool Idle() override { return a_.OnPackageDone != nullptr && a_.OnPackageDone->Idle(); }

   private:
    TestAnalysis& a_;
  } sink(*this);

  std::optional<Error> readErr;
  if (auto s = ScanEventLines(in, sink, readErr); !s) {
    // An early stop keeps what was applied but computes no test times.
    syncUnhandled();
    return s;
  }

  // A read error still leaves a usable analysis of the lines before it.
  syncUnhandled();
  // The tests of packages that never got a result of their own ended with
  // the stream.
  if (!readErr) {
    for (size_t p = 0; p < store_->PackageLimit(); p++) {
      if (p < packageEnded_.size() && packageEnded_[p]) continue;
      unfinishedShownAfter_ = UINT32_MAX;
      if (!store_->PackageTests(static_cast<uint32_t>(p)).empty()) {
        if (auto s = findUnfinished(static_cast<uint32_t>(p)); !s) return s;
      }
      if (ShowPackageLines) {
        if (auto s = flushHeld(static_cast<uint32_t>(p)); !s) return s;
      }
    }
  }
  computeTestTimes();
  if (Logger->Enabled(Level::Debug)) {
    Logger->Debug("stdout scan done", {{"goodJSONLines", GoodJSONLines},
                                       {"badLines", NonJSONLines},
                                       {"unhandled", UnhandledActionCount}});
  }
  if (readErr) {
    // Where the stream broke off, for whoever has to find the damage.
    Logger->Error("stream damaged",
                  {{"line", StreamLines + 1}, {"offset", StreamBytes}, {"err", *readErr}});
    Logger->Error("error reading from subprocess stdout", {{"err", *readErr}});
    return std::unexpected(*readErr);
  }
  return {};
}

void TestAnalysis::computeTestTimes() {
  const EventStore& st = *store_;
  timedTests_ = st.NumTests();
  packageTimes_.clear();
  InTestTime = 0;
  // Summed by interned package id first: one map insertion per package
  // rather than one lookup per test.
  std::vector<double> pkgSeconds;
  std::vector<bool> pkgHasTop;

  for (TestId id = 0; id < st.NumTests(); id++) {
    const int64_t span = st.SpanNs(id);
    const double secs = nsToSeconds(span);

    // A subtest's time is already inside its root test's span; only a name
    // whose root test has events of its own is a subtest.
    const std::string_view name = st.TestName(id);
    const EventStore::TextId pkg = st.TestPackage(id);
    size_t slash = name.find('/');
    if (slash != std::string_view::npos && st.FindTest(pkg, name.substr(0, slash))) continue;
    if (IsBenchmarkName(name)) continue;
    if (__builtin_add_overflow(InTestTime, span, &InTestTime)) {
      InTestTime = std::numeric_limits<int64_t>::max();
    }
    if (pkgSeconds.size() <= pkg) {
      pkgSeconds.resize(pkg + 1, 0.0);
      pkgHasTop.resize(pkg + 1, false);
    }
    pkgSeconds[pkg] += secs;
    pkgHasTop[pkg] = true;
  }
  for (size_t p = 0; p < pkgSeconds.size(); p++) {
    if (pkgHasTop[p]) packageTimes_[std::string(st.Text(static_cast<uint32_t>(p)))] = pkgSeconds[p];
  }
  timesComputed_ = true;
}

size_t TestAnalysis::NumTests() const {
  return store_->NumTests();
}
std::string_view TestAnalysis::TestPackage(TestId id) const {
  return store_->Text(store_->TestPackage(id));
}
std::string_view TestAnalysis::TestName(TestId id) const {
  return store_->TestName(id);
}
std::string TestAnalysis::TestKey(TestId id) const {
  return makeTestKey(TestPackage(id), TestName(id));
}
std::optional<TestId> TestAnalysis::FindTest(std::string_view package,
                                             std::string_view name) const {
  // Neither half of a test's key is ever empty.
  if (package.empty() || name.empty()) return std::nullopt;
  auto p = store_->FindText(package);
  if (!p) return std::nullopt;
  return store_->FindTest(*p, name);
}
TestEventList TestAnalysis::TestEvents(TestId id) const {
  const EventStore& st = *store_;
  // One buffer for every output to rebuild, sized first so that it never
  // moves under the views.
  size_t n = 0;
  for (uint32_t i = st.FirstEvent(id); i != EventStore::kNone; i = st.NextEvent(i)) {
    n += st.RebuildSize(i);
  }
  TestEventList out;
  if (n != 0) out.text_ = std::make_unique_for_overwrite<char[]>(n);
  char* buf = out.text_.get();
  for (uint32_t i = st.FirstEvent(id); i != EventStore::kNone; i = st.NextEvent(i)) {
    out.events_.push_back(st.View(i, buf));
    buf += st.RebuildSize(i);
  }
  return out;
}
TestOutputRange TestAnalysis::TestOutputs(TestId id) const {
  return TestOutputRange(store_.get(), id);
}
std::string_view TestAnalysis::PackageName(PackageId p) const {
  return store_->Text(p);
}
std::vector<TestAnalysis::PackageId> TestAnalysis::PackagesWithTests() const {
  // Package ids share their number space with the other interned texts
  // (actions, build names): only those with tests are packages here.
  std::vector<PackageId> out;
  for (size_t p = 0; p < store_->PackageLimit(); p++) {
    if (!store_->PackageTests(static_cast<PackageId>(p)).empty()) {
      out.push_back(static_cast<PackageId>(p));
    }
  }
  return out;
}
std::span<const TestId> TestAnalysis::PackageTests(PackageId p) const {
  return store_->PackageTests(p);
}
uint32_t TestAnalysis::PackageStamp(PackageId p) const {
  return store_->PackageStamp(p);
}
double TestAnalysis::TestSecondsSoFar(TestId id) const {
  return nsToSeconds(store_->SpanNs(id));
}
Outcome TestAnalysis::FirstResult(TestId id) const {
  switch (store_->TestResult(id)) {
    case EventStore::kPass:
      return Outcome::Pass;
    case EventStore::kFail:
      return Outcome::Fail;
    case EventStore::kSkip:
      return Outcome::Skip;
    default:
      return Outcome::Running;
  }
}
Outcome TestAnalysis::TestOutcome(TestId id) const {
  if (store_->TestFailedOnce(id)) return Outcome::Fail;
  if (const Outcome first = FirstResult(id); first != Outcome::Running) return first;
  if (id < unfinishedSeen_.size() && unfinishedSeen_[id]) return Outcome::Unfinished;
  const EventStore::TextId pkg = store_->TestPackage(id);
  const bool pkgEnded = pkg < packageEnded_.size() && packageEnded_[pkg];
  return analyzing_ && !pkgEnded ? Outcome::Running : Outcome::Pass;
}
bool TestAnalysis::IsBenchmark(TestId id) const {
  return IsBenchmarkName(store_->TestName(id));
}
std::optional<double> TestAnalysis::TestElapsed(TestId id) const {
  return store_->ResultElapsed(id);
}
std::optional<Instant> TestAnalysis::TestStart(TestId id) const {
  return store_->Time(store_->FirstEvent(id));
}
std::vector<std::string_view> TestAnalysis::PackageOutputsAfter(TestId id) const {
  const EventStore& st = *store_;
  const uint32_t last = st.LastEvent(id);
  const EventStore::TextId pkg = st.TestPackage(id);
  // From the newest event back: only the few after the test's end are read.
  std::vector<std::string_view> out;
  for (size_t i = st.NumOtherEvents(); i-- > 0;) {
    const uint32_t e = st.OtherEvent(i);
    if (e < last) break;
    if (st.OtherPackage(e) == pkg) {
      std::string_view o = st.OtherOutput(e);
      if (!o.empty()) out.push_back(o);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}
uint32_t TestAnalysis::TestLastSeq(TestId id) const {
  return store_->LastEvent(id);
}
uint32_t TestAnalysis::OtherEventSeq(size_t i) const {
  return store_->OtherEvent(i);
}
bool TestAnalysis::HasTestTimes() const {
  return timesComputed_;
}
std::optional<double> TestAnalysis::TestTime(TestId id) const {
  // The store keeps each test's span, so the times are not copied: the
  // analysis changes no more once Analyze has returned.
  if (!timesComputed_ || id >= timedTests_) return std::nullopt;
  return nsToSeconds(store_->SpanNs(id));
}
const std::map<std::string, double>& TestAnalysis::PackageTestTimes() const {
  return packageTimes_;
}
size_t TestAnalysis::NumOtherEvents() const {
  return store_->NumOtherEvents();
}
std::vector<std::pair<const char*, size_t>> TestAnalysis::StoreMemoryUse() const {
  return store_->MemoryUse();
}
EventView TestAnalysis::OtherEvent(size_t i) const {
  return store_->View(store_->OtherEvent(i), nullptr);
}
TestAnalysis::PackageId TestAnalysis::OtherEventPackage(size_t i) const {
  return store_->OtherPackage(store_->OtherEvent(i));
}
std::string_view TestAnalysis::OtherEventAction(size_t i) const {
  return store_->Text(store_->Action(store_->OtherEvent(i)));
}
std::string_view TestAnalysis::OtherEventOutput(size_t i) const {
  return store_->OtherOutput(store_->OtherEvent(i));
}
std::optional<TestAnalysis::PackageId> TestAnalysis::FindPackage(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  return store_->FindText(name);
}

std::string_view TestOutputRange::iterator::operator*() const {
  buf_.resize(store_->RebuildSize(event_));
  return store_->Output(event_, buf_.data());
}
TestOutputRange::iterator& TestOutputRange::iterator::operator++() {
  event_ = store_->NextEvent(event_);
  return *this;
}
TestOutputRange::iterator TestOutputRange::begin() const {
  return iterator(store_, store_->FirstEvent(id_));
}
TestOutputRange::iterator TestOutputRange::end() const {
  return iterator(store_, EventStore::kNone);
}

int64_t getElapsedFromEvents(const std::vector<EventView>& events) {
  std::optional<Instant> earliest, latest;
  for (const EventView& ev : events) {
    if (!ev.Time || ev.Time->IsZero()) continue;
    if (!earliest || ev.Time->Before(*earliest)) earliest = ev.Time;
    if (!latest || ev.Time->After(*latest)) latest = ev.Time;
  }
  return earliest ? latest->Sub(*earliest) : 0;
}

}  // namespace plumet
