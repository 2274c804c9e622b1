// SPDX-License-Identifier: MIT
// The stream analysis. Events are stored compactly so that a whole run's
// stream stays in memory at a fraction of its size: package, test and action
// texts are interned, outputs go to a chunked arena, each event is a 32-byte
// record, and a test's events are chained by record index. Rare values
// (Elapsed, FailedBuild, instants that do not fit the compact form) live in
// side tables keyed by record index.
#include "run/analysis.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "run/line_scan.h"
#include "run/text_store.h"

namespace plumet {

namespace {

using textstore::Arena;
using textstore::hashBytes;
using textstore::Interner;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

enum RecFlags : uint8_t {
  kHasTime = 1,     // Time present, in timeNs/offsetMin
  kTimeExtra = 2,   // Time present, in the side table
  kHasElapsed = 4,  // Elapsed in the side table
  kHasFailedBuild = 8,
  kTestEvent = 16,    // subject is a TestId
  kSubjectPkg = 32,   // other event: subject is its package
  kSubjectTest = 64,  // other event: subject is its test name
};

struct Rec {
  int64_t timeNs;     // nanoseconds since the Unix epoch
  uint64_t out;       // arena reference << 24 | length
  uint32_t subject;   // see RecFlags
  uint32_t next;      // next event of the same test, or kNone
  uint32_t action;    // interned
  int16_t offsetMin;  // UTC offset in minutes
  uint8_t flags;
  uint8_t pad;
};
static_assert(sizeof(Rec) == 32);

constexpr size_t kOutLenBits = 24;
constexpr size_t kRecBlockBits = 16;

struct TestInfo {
  std::string_view name;    // in the names arena
  uint32_t pkg;             // interned
  uint32_t head, tail;      // first and last record
  uint32_t result = kNone;  // action of the first pass, fail or skip event
  // Earliest and latest compact timestamp of the test's events so far; a
  // test with another instant (the zero instant, far dates) is walked event
  // by event instead.
  bool walk = false;
  int64_t minNs = std::numeric_limits<int64_t>::max();
  int64_t maxNs = std::numeric_limits<int64_t>::min();
};

// Whole seconds plus the remaining nanoseconds divided by 1e9.
double nsToSeconds(int64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

template <typename T>
const T* findExtra(const std::vector<std::pair<uint32_t, T>>& v, uint32_t idx) {
  auto it =
      std::lower_bound(v.begin(), v.end(), idx,
                       [](const std::pair<uint32_t, T>& e, uint32_t i) { return e.first < i; });
  return it != v.end() && it->first == idx ? &it->second : nullptr;
}

}  // namespace

struct TestAnalysis::Store {
  std::vector<std::unique_ptr<Rec[]>> blocks;
  uint32_t count = 0;
  Arena outputs;
  Interner strings;
  std::vector<TestInfo> tests;
  // Tests by name, one open-addressing table per package (indexed by the
  // package's interned id): a package's events come together, so its small
  // table stays in cache while they arrive. Slots hold the name's hash and
  // the TestId + 1 (0: empty).
  struct TestSlot {
    uint32_t hash;
    uint32_t idPlus1;
  };
  struct PkgTable {
    std::vector<TestSlot> slots;
    uint32_t count = 0;
    uint32_t stamp = 0;       // test events applied so far
    std::vector<TestId> ids;  // the package's tests in arrival order
  };
  std::vector<PkgTable> pkgTables;
  Arena names;  // test names, stored once per test
  std::vector<uint32_t> others;
  std::vector<std::pair<uint32_t, double>> elapsed;
  std::vector<std::pair<uint32_t, uint32_t>> failedBuild;
  std::vector<std::pair<uint32_t, Instant>> bigTimes;
  std::vector<int64_t> unhandled;  // by action id
  uint32_t actPass, actFail, actSkip, actBuildFail;

  // Last package and test seen, to skip the hash lookups for runs of events
  // of one test.
  uint32_t lastPkg = 0;

  bool timesComputed = false;
  std::vector<double> testSeconds;
  std::map<std::string, double> packageTimes;

  Store() {
    actPass = strings.Intern("pass");
    actFail = strings.Intern("fail");
    actSkip = strings.Intern("skip");
    actBuildFail = strings.Intern("build-fail");
  }

  Rec& rec(uint32_t i) { return blocks[i >> kRecBlockBits][i & ((1u << kRecBlockBits) - 1)]; }
  const Rec& rec(uint32_t i) const {
    return blocks[i >> kRecBlockBits][i & ((1u << kRecBlockBits) - 1)];
  }

  Result<uint32_t> newRec() {
    if (count == kNone) return Fail(ErrorKind::generic, "too many events");
    if ((count & ((1u << kRecBlockBits) - 1)) == 0) {
      blocks.push_back(std::make_unique_for_overwrite<Rec[]>(size_t{1} << kRecBlockBits));
    }
    return count++;
  }

  // Streams use a handful of actions; the recent ones are checked first.
  uint32_t recentActions[8] = {};
  uint32_t nextRecent = 0;
  uint32_t internAction(std::string_view s) {
    if (s.empty()) return 0;
    for (uint32_t id : recentActions) {
      if (id != 0 && strings.Get(id) == s) return id;
    }
    uint32_t id = strings.Intern(s);
    recentActions[nextRecent++ % 8] = id;
    return id;
  }

  uint32_t internCached(std::string_view s, uint32_t& last) {
    if (last != 0 && strings.Get(last) == s) return last;
    last = strings.Intern(s);
    return last;
  }

  // A direct-mapped cache of recently seen tests in front of the interning
  // and test tables: a stream's events come from a few running tests at a
  // time, and the big tables cost cache misses.
  struct RecentTest {
    uint64_t hash = 0;
    std::string_view name;
    uint32_t pkg = 0;
    TestId id = 0;
  };
  static constexpr size_t kRecent = 1024;
  std::unique_ptr<RecentTest[]> recent = std::make_unique<RecentTest[]>(kRecent);

  static uint64_t testHash(uint32_t pkg, std::string_view name) {
    return hashBytes(name) ^ (static_cast<uint64_t>(pkg) * 0x9E3779B97F4A7C15ull);
  }

  TestId findOrAddTest(std::string_view package, std::string_view test) {
    uint32_t pkg = internCached(package, lastPkg);
    uint64_t h = testHash(pkg, test);
    RecentTest& r = recent[h & (kRecent - 1)];
    if (r.hash == h && r.pkg == pkg && r.name == test) return r.id;
    if (pkgTables.size() <= pkg) pkgTables.resize(pkg + 1);
    PkgTable& pt = pkgTables[pkg];
    if (pt.slots.empty()) pt.slots.resize(16);
    size_t i = testSlot(pt, test, h);
    TestId id;
    if (pt.slots[i].idPlus1 != 0) {
      id = pt.slots[i].idPlus1 - 1;
    } else {
      id = static_cast<TestId>(tests.size());
      tests.push_back({names.Get(names.Add(test), test.size()), pkg, kNone, kNone});
      pt.slots[i] = {static_cast<uint32_t>(h), id + 1};
      pt.ids.push_back(id);
      if (2 * ++pt.count > pt.slots.size()) grow(pt);
    }
    r = {h, tests[id].name, pkg, id};
    return id;
  }

  // The slot of the test named `name` in the package's table, or the empty
  // slot where it would go.
  size_t testSlot(const PkgTable& pt, std::string_view name, uint64_t h) const {
    size_t mask = pt.slots.size() - 1;
    for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      const TestSlot& sl = pt.slots[i];
      if (sl.idPlus1 == 0) return i;
      if (sl.hash == static_cast<uint32_t>(h) && tests[sl.idPlus1 - 1].name == name) return i;
    }
  }

  void grow(PkgTable& pt) {
    std::vector<TestSlot> old(pt.slots.size() * 2, TestSlot{0, 0});
    old.swap(pt.slots);
    size_t mask = pt.slots.size() - 1;
    for (const TestSlot& sl : old) {
      if (sl.idPlus1 == 0) continue;
      const TestInfo& t = tests[sl.idPlus1 - 1];
      size_t i = (testHash(t.pkg, t.name) >> 32) & mask;
      while (pt.slots[i].idPlus1 != 0) i = (i + 1) & mask;
      pt.slots[i] = sl;
    }
  }

  std::optional<TestId> findTest(uint32_t pkg, std::string_view name) const {
    if (pkg >= pkgTables.size() || pkgTables[pkg].slots.empty()) return std::nullopt;
    const PkgTable& pt = pkgTables[pkg];
    const TestSlot& sl = pt.slots[testSlot(pt, name, testHash(pkg, name))];
    if (sl.idPlus1 == 0) return std::nullopt;
    return sl.idPlus1 - 1;
  }

  // The span of the test's events so far, in nanoseconds: between its
  // earliest and latest timestamp, ignoring absent and zero instants.
  int64_t spanNs(const TestInfo& ti) const {
    int64_t span = 0;
    if (ti.walk) {
      std::optional<Instant> earliest, latest;
      for (uint32_t i = ti.head; i != kNone; i = rec(i).next) {
        std::optional<Instant> t = timeOf(i);
        if (!t || t->IsZero()) continue;
        if (!earliest || t->Before(*earliest)) earliest = t;
        if (!latest || t->After(*latest)) latest = t;
      }
      span = earliest ? latest->Sub(*earliest) : 0;
    } else if (ti.minNs <= ti.maxNs && __builtin_sub_overflow(ti.maxNs, ti.minNs, &span)) {
      span = std::numeric_limits<int64_t>::max();
    }
    return span;
  }

  std::optional<Instant> timeOf(uint32_t i) const {
    const Rec& r = rec(i);
    if (r.flags & kHasTime) {
      int64_t sec = FloorDiv(r.timeNs, 1000000000);
      return Instant{sec, static_cast<int32_t>(r.timeNs - sec * 1000000000),
                     static_cast<int32_t>(r.offsetMin) * 60};
    }
    if (r.flags & kTimeExtra) return *findExtra(bigTimes, i);
    return std::nullopt;
  }

  EventView view(uint32_t i) const {
    const Rec& r = rec(i);
    EventView v;
    v.Time = timeOf(i);
    v.Action = strings.Get(r.action);
    if (r.flags & kTestEvent) {
      v.Package = strings.Get(tests[r.subject].pkg);
      v.Test = tests[r.subject].name;
    } else if (r.flags & kSubjectPkg) {
      v.Package = strings.Get(r.subject);
    } else if (r.flags & kSubjectTest) {
      v.Test = strings.Get(r.subject);
    }
    if (r.flags & kHasElapsed) v.Elapsed = *findExtra(elapsed, i);
    v.Output = outputs.Get(r.out >> kOutLenBits, r.out & ((uint64_t{1} << kOutLenBits) - 1));
    if (r.flags & kHasFailedBuild) v.FailedBuild = strings.Get(*findExtra(failedBuild, i));
    return v;
  }

  std::string_view output(uint32_t i) const {
    const Rec& r = rec(i);
    return outputs.Get(r.out >> kOutLenBits, r.out & ((uint64_t{1} << kOutLenBits) - 1));
  }

  // Stores the event (not its test linkage); returns its index.
  Result<uint32_t> store(const EventView& ev) {
    if (ev.Output.size() >= (size_t{1} << kOutLenBits))
      return Fail(ErrorKind::generic, "event output too long");
    auto idx = newRec();
    if (!idx) return idx;
    Rec& r = rec(*idx);
    r = Rec{};
    r.next = kNone;
    if (ev.Time) {
      const Instant& t = *ev.Time;
      constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
      if (t.offsetSec % 60 == 0 && t.offsetSec / 60 >= -32768 && t.offsetSec / 60 <= 32767 &&
          t.unixSec >= -kMaxSec && t.unixSec <= kMaxSec && t.nsec >= 0 && t.nsec < 1000000000) {
        r.timeNs = t.unixSec * 1000000000 + t.nsec;
        r.offsetMin = static_cast<int16_t>(t.offsetSec / 60);
        r.flags |= kHasTime;
      } else {
        bigTimes.emplace_back(*idx, t);
        r.flags |= kTimeExtra;
      }
    }
    r.action = internAction(ev.Action);
    if (ev.Elapsed) {
      elapsed.emplace_back(*idx, *ev.Elapsed);
      r.flags |= kHasElapsed;
    }
    if (!ev.FailedBuild.empty()) {
      failedBuild.emplace_back(*idx, strings.Intern(ev.FailedBuild));
      r.flags |= kHasFailedBuild;
    }
    r.out = (outputs.Add(ev.Output) << kOutLenBits) | ev.Output.size();
    return idx;
  }
};

TestAnalysis::TestAnalysis() : store_(std::make_unique<Store>()) {}
TestAnalysis::~TestAnalysis() = default;

Status TestAnalysis::processEvent(const EventView& ev) {
  auto s = apply(ev);
  syncUnhandled();
  return s;
}

Status TestAnalysis::apply(const EventView& ev) {
  Store& st = *store_;
  // Run span.
  if (ev.Time && !ev.Time->IsZero()) {
    if (FirstTime.IsZero() || ev.Time->Before(FirstTime)) FirstTime = *ev.Time;
    if (LastTime.IsZero() || ev.Time->After(LastTime)) LastTime = *ev.Time;
  }
  auto idx = st.store(ev);
  if (!idx) return std::unexpected(idx.error());
  Rec& r = st.rec(*idx);

  if (ev.Package.empty() || ev.Test.empty()) {
    if (!ev.Package.empty()) {
      r.subject = st.strings.Intern(ev.Package);
      r.flags |= kSubjectPkg;
    } else if (!ev.Test.empty()) {
      r.subject = st.strings.Intern(ev.Test);
      r.flags |= kSubjectTest;
    }
    if (r.action == st.actBuildFail) BuildFailed = true;
    st.others.push_back(*idx);
    // A package's own pass, fail or skip ends its tests, as a rule.
    if (OnPackageDone != nullptr && (r.flags & kSubjectPkg) &&
        (r.action == st.actPass || r.action == st.actFail || r.action == st.actSkip) &&
        r.subject < st.pkgTables.size() && !st.pkgTables[r.subject].ids.empty()) {
      OnPackageDone->PackageDone(*this, r.subject);
    }
    return {};
  }

  TestId id = st.findOrAddTest(ev.Package, ev.Test);
  TestInfo& ti = st.tests[id];
  r.subject = id;
  r.flags |= kTestEvent;
  if (ti.tail == kNone) {
    ti.head = *idx;
  } else {
    st.rec(ti.tail).next = *idx;
  }
  ti.tail = *idx;
  if (r.flags & kHasTime) {
    ti.minNs = std::min(ti.minNs, r.timeNs);
    ti.maxNs = std::max(ti.maxNs, r.timeNs);
  } else if (r.flags & kTimeExtra) {
    ti.walk = true;
  }
  st.pkgTables[ti.pkg].stamp++;

  uint32_t act = r.action;
  if (ti.result == kNone && (act == st.actPass || act == st.actFail || act == st.actSkip)) {
    ti.result = act;
  }
  if (act == st.actPass || act == st.actSkip) {
    (act == st.actPass ? Passed : Skipped).push_back(id);
    if (ShowProgress) {
      Logger->Info(act == st.actPass ? "pass" : "skip",
                   {{"package", ev.Package}, {"test", ev.Test}});
    }
  } else if (act == st.actFail) {
    Failed.push_back(id);
    if (ShowProgress) Logger->Info("fail", {{"package", ev.Package}, {"test", ev.Test}});
    if (ShowFailures) {
      // A failed header write is ignored; the outputs still go out.
      (void)TextOut->Write(fmt::format("--- FAIL: {} {}\n", st.strings.Get(ti.pkg), ti.name));
      for (uint32_t i = ti.head; i != kNone; i = st.rec(i).next) {
        if (auto s = TextOut->Write(st.output(i)); !s) return s;
      }
    }
  } else {
    if (st.unhandled.size() <= act) st.unhandled.resize(act + 1);
    st.unhandled[act]++;
  }
  return {};
}

void TestAnalysis::syncUnhandled() {
  const Store& st = *store_;
  UnhandledActionCount.clear();
  for (size_t a = 0; a < st.unhandled.size(); a++) {
    if (st.unhandled[a] != 0) {
      UnhandledActionCount[std::string(st.strings.Get(static_cast<uint32_t>(a)))] = st.unhandled[a];
    }
  }
}

Status TestAnalysis::echoLine(std::string_view raw, const Error& err) {
  if (Logger->Enabled(Level::Debug)) Logger->Debug("json err", {{"err", err}});
  if (auto s = TextOut->Write(raw); !s) return s;
  if (auto s = TextOut->Write("\n"); !s) return s;
  NonJSONLines++;
  if (NonJSONLines > 100) return Fail(ErrorKind::generic, "too many non JSON lines");
  return {};
}

Status TestAnalysis::Analyze(Reader& in) {
  Store& st = *store_;
  st.unhandled.clear();
  UnhandledActionCount.clear();

  // Counts and applies the lines in stream order, on this thread.
  class Sink final : public LineSink {
   public:
    explicit Sink(TestAnalysis& a) : a_(a) {}
    Status Line(std::string_view raw, const EventView* ev, const Error* err) override {
      if (ev == nullptr) return a_.echoLine(raw, *err);
      a_.GoodJSONLines++;
      return a_.apply(*ev);
    }
    bool Idle() override { return a_.OnPackageDone != nullptr && a_.OnPackageDone->Idle(); }

   private:
    TestAnalysis& a_;
  } sink(*this);

  std::optional<Error> readErr;
  if (auto s = ScanEventLines(in, sink, readErr); !s) {
    syncUnhandled();
    return s;
  }

  syncUnhandled();
  computeTestTimes();
  if (Logger->Enabled(Level::Debug)) {
    Logger->Debug("stdout scan done", {{"goodJSONLines", GoodJSONLines},
                                       {"badLines", NonJSONLines},
                                       {"unhandled", UnhandledActionCount}});
  }
  if (readErr) {
    Logger->Error("error reading from subprocess stdout", {{"err", *readErr}});
    return std::unexpected(*readErr);
  }
  return {};
}

void TestAnalysis::computeTestTimes() {
  Store& st = *store_;
  st.testSeconds.assign(st.tests.size(), 0.0);
  st.packageTimes.clear();
  InTestTime = 0;
  std::vector<double> pkgSeconds;
  std::vector<bool> pkgHasTop;

  for (TestId id = 0; id < st.tests.size(); id++) {
    const TestInfo& ti = st.tests[id];
    const int64_t span = st.spanNs(ti);
    double secs = nsToSeconds(span);
    st.testSeconds[id] = secs;

    size_t slash = ti.name.find('/');
    if (slash != std::string_view::npos && st.findTest(ti.pkg, ti.name.substr(0, slash))) continue;
    // A top-level test.
    if (__builtin_add_overflow(InTestTime, span, &InTestTime)) {
      InTestTime = std::numeric_limits<int64_t>::max();
    }
    if (pkgSeconds.size() <= ti.pkg) {
      pkgSeconds.resize(ti.pkg + 1, 0.0);
      pkgHasTop.resize(ti.pkg + 1, false);
    }
    pkgSeconds[ti.pkg] += secs;
    pkgHasTop[ti.pkg] = true;
  }
  for (size_t p = 0; p < pkgSeconds.size(); p++) {
    if (pkgHasTop[p])
      st.packageTimes[std::string(st.strings.Get(static_cast<uint32_t>(p)))] = pkgSeconds[p];
  }
  st.timesComputed = true;
}

size_t TestAnalysis::NumTests() const {
  return store_->tests.size();
}
std::string_view TestAnalysis::TestPackage(TestId id) const {
  return store_->strings.Get(store_->tests[id].pkg);
}
std::string_view TestAnalysis::TestName(TestId id) const {
  return store_->tests[id].name;
}
std::string TestAnalysis::TestKey(TestId id) const {
  return makeTestKey(TestPackage(id), TestName(id));
}
std::optional<TestId> TestAnalysis::FindTest(std::string_view package,
                                             std::string_view name) const {
  if (package.empty() || name.empty()) return std::nullopt;
  auto p = store_->strings.Find(package);
  if (!p) return std::nullopt;
  return store_->findTest(*p, name);
}
std::vector<EventView> TestAnalysis::TestEvents(TestId id) const {
  std::vector<EventView> out;
  for (uint32_t i = store_->tests[id].head; i != kNone; i = store_->rec(i).next) {
    out.push_back(store_->view(i));
  }
  return out;
}
std::string_view TestAnalysis::PackageName(PackageId p) const {
  return store_->strings.Get(p);
}
std::vector<TestAnalysis::PackageId> TestAnalysis::PackagesWithTests() const {
  std::vector<PackageId> out;
  for (size_t p = 0; p < store_->pkgTables.size(); p++) {
    if (!store_->pkgTables[p].ids.empty()) out.push_back(static_cast<PackageId>(p));
  }
  return out;
}
std::span<const TestId> TestAnalysis::PackageTests(PackageId p) const {
  if (p >= store_->pkgTables.size()) return {};
  return store_->pkgTables[p].ids;
}
uint32_t TestAnalysis::PackageStamp(PackageId p) const {
  if (p >= store_->pkgTables.size()) return 0;
  return store_->pkgTables[p].stamp;
}
double TestAnalysis::TestSecondsSoFar(TestId id) const {
  return nsToSeconds(store_->spanNs(store_->tests[id]));
}
std::string_view TestAnalysis::TestResult(TestId id) const {
  const uint32_t act = store_->tests[id].result;
  if (act == kNone) return {};
  return store_->strings.Get(act);
}
bool TestAnalysis::HasTestTimes() const {
  return store_->timesComputed;
}
std::optional<double> TestAnalysis::TestTime(TestId id) const {
  if (!store_->timesComputed || id >= store_->testSeconds.size()) return std::nullopt;
  return store_->testSeconds[id];
}
const std::map<std::string, double>& TestAnalysis::PackageTestTimes() const {
  return store_->packageTimes;
}
size_t TestAnalysis::NumOtherEvents() const {
  return store_->others.size();
}
EventView TestAnalysis::OtherEvent(size_t i) const {
  return store_->view(store_->others[i]);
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
