// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "run/event.h"
#include "run/text_store.h"

namespace plumet {

// Every event of one stream, stored compactly so that a whole run's stream
// stays in memory at a fraction of its size: package, test and action texts
// are interned, outputs go to a chunked arena, each event is a 32-byte record,
// and a test's events are chained by record index. Rare values (Elapsed,
// FailedBuild, instants that do not fit the compact form) live in side tables
// keyed by record index. The store gives events no meaning beyond noting each
// test's first result; the analysis applies the rules. Adding an event is
// inline: it runs once per line of the stream.
class EventStore {
 public:
  // An interned text (an action or a package path); 0 is the empty text.
  using TextId = uint32_t;
  // A stored event, numbered in arrival order.
  using EventIndex = uint32_t;
  // No event (the end of a test's chain), no result.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // The result actions, interned first so that their ids are constants.
  static constexpr TextId kPass = 1, kFail = 2, kSkip = 3, kBuildFail = 4;

  EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  struct AddedTestEvent {
    TestId test;
    TextId action;
  };
  // Stores an event with both a package and a test at the end of its test's
  // chain, creating the test on its first event. Fails only when the store is
  // full or the output does not fit a record.
  Result<AddedTestEvent> AddTestEvent(const EventView& ev) {
    auto idx = store(ev);
    if (!idx) return std::unexpected(idx.error());
    Rec& r = rec(*idx);
    TestId id = findOrAddTest(ev.Package, ev.Test);
    TestInfo& ti = tests_[id];
    r.subject = id;
    r.flags |= kTestEvent;
    if (ti.tail == kNone) {
      ti.head = *idx;
    } else {
      rec(ti.tail).next = *idx;
    }
    ti.tail = *idx;
    // The span bounds are kept as events arrive so that a test's time needs
    // no walk over its events; an instant outside the compact form forces one.
    if (r.flags & kHasTime) {
      ti.minNs = std::min(ti.minNs, r.timeNs);
      ti.maxNs = std::max(ti.maxNs, r.timeNs);
    } else if (r.flags & kTimeExtra) {
      ti.walk = true;
    }
    pkgTables_[ti.pkg].stamp++;
    const TextId act = r.action;
    if (act == kFail) ti.failedOnce = true;
    if (ti.result == 0 && (act == kPass || act == kFail || act == kSkip)) {
      ti.result = static_cast<uint8_t>(act);
      if (ev.Elapsed) ti.elapsed = *ev.Elapsed;
    }
    return AddedTestEvent{id, act};
  }

  struct AddedOtherEvent {
    TextId action;
    TextId package;  // 0 when the event names no package
  };
  // Stores an event that lacks a package or a test, after the other ones.
  Result<AddedOtherEvent> AddOtherEvent(const EventView& ev) {
    auto idx = store(ev);
    if (!idx) return std::unexpected(idx.error());
    Rec& r = rec(*idx);
    TextId pkg = 0;
    if (!ev.Package.empty()) {
      pkg = r.subject = strings_.Intern(ev.Package);
      r.flags |= kSubjectPkg;
    } else if (!ev.Test.empty()) {
      r.subject = strings_.Intern(ev.Test);
      r.flags |= kSubjectTest;
    }
    others_.push_back(*idx);
    return AddedOtherEvent{r.action, pkg};
  }

  std::string_view Text(TextId id) const { return strings_.Get(id); }
  std::optional<TextId> FindText(std::string_view s) const { return strings_.Find(s); }

  // --- tests, numbered in the order of their first event ---
  size_t NumTests() const { return tests_.size(); }
  TextId TestPackage(TestId id) const { return tests_[id].pkg; }
  std::string_view TestName(TestId id) const { return tests_[id].name; }
  std::optional<TestId> FindTest(TextId pkg, std::string_view name) const {
    if (pkg >= pkgTables_.size() || pkgTables_[pkg].slots.empty()) return std::nullopt;
    const PkgTable& pt = pkgTables_[pkg];
    const TestSlot& sl = pt.slots[testSlot(pt, name, testHash(pkg, name))];
    if (sl.idPlus1 == 0) return std::nullopt;
    return sl.idPlus1 - 1;
  }
  // The action of the test's first pass, fail or skip event, or kNone.
  TextId TestResult(TestId id) const {
    const uint8_t r = tests_[id].result;
    return r == 0 ? kNone : r;
  }
  // Whether any of the test's events is a fail (a test run more than once
  // may pass first).
  bool TestFailedOnce(TestId id) const { return tests_[id].failedOnce; }
  // The Elapsed of the first result event; nullopt without the event or its Elapsed.
  std::optional<double> ResultElapsed(TestId id) const {
    const double e = tests_[id].elapsed;
    if (std::isnan(e)) return std::nullopt;
    return e;
  }
  // The span of the test's events so far in nanoseconds: between the
  // earliest and the latest timestamp, ignoring absent and zero instants.
  int64_t SpanNs(TestId id) const {
    const TestInfo& ti = tests_[id];
    if (ti.walk) return walkSpanNs(ti);
    int64_t span = 0;
    if (ti.minNs <= ti.maxNs && __builtin_sub_overflow(ti.maxNs, ti.minNs, &span)) {
      span = std::numeric_limits<int64_t>::max();  // clamped like Instant::Sub
    }
    return span;
  }
  // The test's events in arrival order: the first, then each one's
  // successor, until kNone.
  EventIndex FirstEvent(TestId id) const { return tests_[id].head; }
  EventIndex NextEvent(EventIndex i) const { return rec(i).next; }
  EventIndex LastEvent(TestId id) const { return tests_[id].tail; }

  // --- events ---
  EventView View(EventIndex i) const;
  std::string_view Output(EventIndex i) const {
    const Rec& r = rec(i);
    return outputs_.Get(r.out >> kOutLenBits, r.out & ((uint64_t{1} << kOutLenBits) - 1));
  }
  size_t NumOtherEvents() const { return others_.size(); }
  EventIndex OtherEvent(size_t i) const { return others_[i]; }
  // The package an other event names (0: none), and its action.
  TextId OtherPackage(EventIndex i) const {
    const Rec& r = rec(i);
    return (r.flags & kSubjectPkg) ? r.subject : 0;
  }
  TextId Action(EventIndex i) const { return rec(i).action; }

  // --- packages with tests, named by their interned path ---
  // Every package id with tests is below this.
  size_t PackageLimit() const { return pkgTables_.size(); }
  // The package's tests in id order.
  std::span<const TestId> PackageTests(TextId pkg) const {
    if (pkg >= pkgTables_.size()) return {};
    return pkgTables_[pkg].ids;
  }
  // The number of events of the package's tests stored so far.
  uint32_t PackageStamp(TextId pkg) const {
    return pkg < pkgTables_.size() ? pkgTables_[pkg].stamp : 0;
  }

  // The bytes the store holds, by kind, in the order of the parts of the
  // store: labels and counts.
  std::vector<std::pair<const char*, size_t>> MemoryUse() const;

 private:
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

  static constexpr size_t kOutLenBits = 24;
  static constexpr size_t kRecBlockBits = 16;

  struct TestInfo {
    std::string_view name;  // in the names arena
    uint32_t pkg;           // interned
    uint32_t head, tail;    // first and last record
    // Action of the first pass, fail or skip event (kPass, kFail or kSkip,
    // which fit a byte); 0: none yet.
    uint8_t result = 0;
    bool walk = false;        // see minNs
    bool failedOnce = false;  // a fail event arrived, first or not
    double elapsed = std::numeric_limits<double>::quiet_NaN();  // Elapsed of that event
    // Earliest and latest compact timestamp of the test's events so far; a
    // test with another instant (the zero instant, far dates) is walked event
    // by event instead.
    int64_t minNs = std::numeric_limits<int64_t>::max();
    int64_t maxNs = std::numeric_limits<int64_t>::min();
  };
  static_assert(sizeof(TestInfo) == 56);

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
    uint32_t stamp = 0;       // test events stored so far
    std::vector<TestId> ids;  // the package's tests in arrival order
  };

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

  std::vector<std::unique_ptr<Rec[]>> blocks_;
  uint32_t count_ = 0;
  textstore::Arena outputs_;
  textstore::Interner strings_;
  textstore::BlockVector<TestInfo> tests_;
  std::vector<PkgTable> pkgTables_;
  textstore::Arena names_;  // test names, stored once per test
  std::vector<uint32_t> others_;
  std::vector<std::pair<uint32_t, double>> elapsed_;
  std::vector<std::pair<uint32_t, uint32_t>> failedBuild_;
  std::vector<std::pair<uint32_t, Instant>> bigTimes_;
  // Last package seen, to skip its hash lookup for runs of events of one
  // package.
  uint32_t lastPkg_ = 0;
  // Streams use a handful of actions; the recent ones are checked first.
  uint32_t recentActions_[8] = {};
  uint32_t nextRecent_ = 0;
  std::unique_ptr<RecentTest[]> recent_ = std::make_unique<RecentTest[]>(kRecent);

  Rec& rec(uint32_t i) { return blocks_[i >> kRecBlockBits][i & ((1u << kRecBlockBits) - 1)]; }
  const Rec& rec(uint32_t i) const {
    return blocks_[i >> kRecBlockBits][i & ((1u << kRecBlockBits) - 1)];
  }

  Result<uint32_t> newRec() {
    if (count_ == kNone) return Fail(ErrorKind::generic, "too many events");
    // Records come in fixed blocks so that they never move as the store grows.
    if ((count_ & ((1u << kRecBlockBits) - 1)) == 0) {
      blocks_.push_back(std::make_unique_for_overwrite<Rec[]>(size_t{1} << kRecBlockBits));
    }
    return count_++;
  }

  uint32_t internAction(std::string_view s) {
    if (s.empty()) return 0;
    for (uint32_t id : recentActions_) {
      if (id != 0 && strings_.Get(id) == s) return id;
    }
    uint32_t id = strings_.Intern(s);
    recentActions_[nextRecent_++ % 8] = id;
    return id;
  }

  uint32_t internCached(std::string_view s, uint32_t& last) {
    if (last != 0 && strings_.Get(last) == s) return last;
    last = strings_.Intern(s);
    return last;
  }

  static uint64_t testHash(uint32_t pkg, std::string_view name) {
    return textstore::hashBytes(name) ^ (static_cast<uint64_t>(pkg) * 0x9E3779B97F4A7C15ull);
  }

  TestId findOrAddTest(std::string_view package, std::string_view test) {
    uint32_t pkg = internCached(package, lastPkg_);
    uint64_t h = testHash(pkg, test);
    RecentTest& r = recent_[h & (kRecent - 1)];
    if (r.hash == h && r.pkg == pkg && r.name == test) return r.id;
    if (pkgTables_.size() <= pkg) pkgTables_.resize(pkg + 1);
    PkgTable& pt = pkgTables_[pkg];
    if (pt.slots.empty()) pt.slots.resize(16);
    size_t i = testSlot(pt, test, h);
    TestId id;
    if (pt.slots[i].idPlus1 != 0) {
      id = pt.slots[i].idPlus1 - 1;
    } else {
      id = static_cast<TestId>(tests_.size());
      tests_.push_back({names_.Get(names_.Add(test), test.size()), pkg, kNone, kNone});
      pt.slots[i] = {static_cast<uint32_t>(h), id + 1};
      pt.ids.push_back(id);
      // At most half full keeps the probe sequences short.
      if (2 * ++pt.count > pt.slots.size()) grow(pt);
    }
    r = {h, tests_[id].name, pkg, id};
    return id;
  }

  // The slot of the test named `name` in the package's table, or the empty
  // slot where it would go.
  size_t testSlot(const PkgTable& pt, std::string_view name, uint64_t h) const {
    size_t mask = pt.slots.size() - 1;
    // The high half of the hash picks the slot; the low half, kept in the
    // slot, rejects most other names without touching their text.
    for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      const TestSlot& sl = pt.slots[i];
      if (sl.idPlus1 == 0) return i;
      if (sl.hash == static_cast<uint32_t>(h) && tests_[sl.idPlus1 - 1].name == name) return i;
    }
  }

  void grow(PkgTable& pt);
  int64_t walkSpanNs(const TestInfo& ti) const;
  std::optional<Instant> timeOf(uint32_t i) const;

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
      // Nanoseconds since the epoch and a whole-minute offset cover about
      // the years 1678 to 2261 and every real zone; other instants go aside.
      constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
      if (t.offsetSec % 60 == 0 && t.offsetSec / 60 >= -32768 && t.offsetSec / 60 <= 32767 &&
          t.unixSec >= -kMaxSec && t.unixSec <= kMaxSec && t.nsec >= 0 && t.nsec < 1000000000) {
        r.timeNs = t.unixSec * 1000000000 + t.nsec;
        r.offsetMin = static_cast<int16_t>(t.offsetSec / 60);
        r.flags |= kHasTime;
      } else {
        bigTimes_.emplace_back(*idx, t);
        r.flags |= kTimeExtra;
      }
    }
    r.action = internAction(ev.Action);
    // The side tables are appended in index order, so lookups can bisect.
    if (ev.Elapsed) {
      elapsed_.emplace_back(*idx, *ev.Elapsed);
      r.flags |= kHasElapsed;
    }
    if (!ev.FailedBuild.empty()) {
      failedBuild_.emplace_back(*idx, strings_.Intern(ev.FailedBuild));
      r.flags |= kHasFailedBuild;
    }
    r.out = (outputs_.Add(ev.Output) << kOutLenBits) | ev.Output.size();
    return idx;
  }
};

}  // namespace plumet
