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

#include "base/big_block.h"
#include "base/error.h"
#include "base/instant.h"
#include "run/event.h"
#include "run/test_table.h"
#include "run/text_store.h"

namespace plumet {

// Every event of one stream, stored compactly so that a whole run's stream
// stays in memory at a fraction of its size: package, test and action texts
// are interned, outputs go to a chunked arena, each event is a 24-byte record,
// and a test's events are chained by record index. A test event's output
// that holds the test's name is stored without it and rebuilt when read (see
// Output). Rare values (Elapsed, FailedBuild, instants, actions and outputs
// that do not fit the compact form) live in side tables keyed by record
// index. The store gives events no meaning beyond noting each test's first
// result; the analysis applies the rules. Adding an event is inline: it runs
// once per line of the stream.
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
  // full or the output or the test's name does not fit a record; nothing is
  // stored then.
  Result<AddedTestEvent> AddTestEvent(const EventView& ev) {
    if (ev.Test.size() > TestTable::kMaxName) {
      return Fail(ErrorKind::generic, "test name too long");
    }
    if (tests_.Full()) return Fail(ErrorKind::generic, "too many tests");
    auto stored = store(ev, ev.Test);
    if (!stored) return std::unexpected(stored.error());
    const uint32_t idx = stored->idx;
    Rec& r = rec(idx);
    const TestId id = tests_.FindOrAdd(internCached(ev.Package, lastPkg_), ev.Test);
    TestTable::Info& ti = tests_[id];
    r.subject = id;
    r.time |= kSubjectTestId;
    if (ti.tail == kNone) {
      ti.head = idx;
    } else {
      rec(ti.tail).next = idx;
    }
    ti.tail = idx;
    // The span bounds are kept as events arrive so that a test's time needs
    // no walk over its events; an instant outside the compact form forces one.
    if ((r.time & kTimeMask) == kTimeCompact) {
      ti.minNs = std::min(ti.minNs, delta(r));
      ti.maxNs = std::max(ti.maxNs, delta(r));
    } else if ((r.time & kTimeMask) == kTimeExtra) {
      ti.walk = true;
    }
    tests_.Stamp(ti.pkg);
    const TextId act = stored->action;
    if (act == kFail) ti.failedOnce = true;
    if (ti.result == 0 && (act == kPass || act == kFail || act == kSkip)) {
      ti.result = act;
      // store() has just added the event's Elapsed, if it has one, last.
      if (ev.Elapsed) ti.resultElapsedAt = static_cast<uint32_t>(elapsed_.Size() - 1);
    }
    return AddedTestEvent{id, act};
  }

  struct AddedOtherEvent {
    TextId action;
    TextId package;  // 0 when the event names no package
  };
  // Stores an event that lacks a package or a test, after the other ones.
  Result<AddedOtherEvent> AddOtherEvent(const EventView& ev) {
    auto stored = store(ev, {});
    if (!stored) return std::unexpected(stored.error());
    Rec& r = rec(stored->idx);
    TextId pkg = 0;
    if (!ev.Package.empty()) {
      pkg = r.subject = strings_.Intern(ev.Package);
      r.time |= kSubjectPkg;
    } else if (!ev.Test.empty()) {
      r.subject = strings_.Intern(ev.Test);
      r.time |= kSubjectName;
    }
    others_.push_back(stored->idx);
    return AddedOtherEvent{stored->action, pkg};
  }

  std::string_view Text(TextId id) const { return strings_.Get(id); }
  std::optional<TextId> FindText(std::string_view s) const { return strings_.Find(s); }

  // --- tests, numbered in the order of their first event ---
  size_t NumTests() const { return tests_.size(); }
  TextId TestPackage(TestId id) const { return tests_[id].pkg; }
  std::string_view TestName(TestId id) const { return tests_.Name(id); }
  std::optional<TestId> FindTest(TextId pkg, std::string_view name) const {
    return tests_.Find(pkg, name);
  }
  // The action of the test's first pass, fail or skip event, or kNone.
  TextId TestResult(TestId id) const {
    const uint32_t r = tests_[id].result;
    return r == 0 ? kNone : r;
  }
  // Gives a test that has no result yet the result `act` without an event of
  // its own: a benchmark of a newer Go ends with its result line, not with
  // a pass event.
  void SetResult(TestId id, TextId act) {
    TestTable::Info& ti = tests_[id];
    if (ti.result == 0) ti.result = act;
  }
  // Whether any of the test's events is a fail (a test run more than once
  // may pass first).
  bool TestFailedOnce(TestId id) const { return tests_[id].failedOnce; }
  // The Elapsed of the first result event; nullopt without the event or its Elapsed.
  std::optional<double> ResultElapsed(TestId id) const {
    // Its place is kept with the test: finding it by the event's index
    // would cost cache misses.
    const uint32_t at = tests_[id].resultElapsedAt;
    if (at == kNone) return std::nullopt;
    return elapsed_.At(at);
  }
  // The span of the test's events so far in nanoseconds: between the
  // earliest and the latest timestamp, ignoring absent and zero instants.
  int64_t SpanNs(TestId id) const {
    const TestTable::Info& ti = tests_[id];
    if (ti.walk) return walkSpanNs(ti);
    // Compact instants are close enough to the base not to overflow.
    return ti.minNs <= ti.maxNs ? ti.maxNs - ti.minNs : 0;
  }
  // The test's events in arrival order: the first, then each one's
  // successor, until kNone.
  EventIndex FirstEvent(TestId id) const { return tests_[id].head; }
  EventIndex NextEvent(EventIndex i) const { return rec(i).next; }
  EventIndex LastEvent(TestId id) const { return tests_[id].tail; }

  // --- events ---
  // The bytes Output and View need in `buf` to rebuild the event's output;
  // 0 when it is read in place.
  size_t RebuildSize(EventIndex i) const {
    const Rec& r = rec(i);
    switch (r.time & kOutMask) {
      case kOutForm:
        return formSize(r.out, tests_[r.subject].nameLen);
      case kOutCut:
        return ((r.out >> 16) & 0xFFFF) + tests_[r.subject].nameLen;
      default:
        return 0;
    }
  }
  // The event's output, read in place or rebuilt in `buf`, which must hold
  // RebuildSize(i) bytes; the result lives as long as the store and `buf`.
  // Several threads may read at once, each with its own `buf`.
  std::string_view Output(EventIndex i, char* buf) const;
  // The whole event, its output as Output gives it.
  EventView View(EventIndex i, char* buf) const;
  std::optional<Instant> Time(EventIndex i) const;
  size_t NumOtherEvents() const { return others_.size(); }
  EventIndex OtherEvent(size_t i) const { return others_[i]; }
  // The package an other event names (0: none), and its action.
  TextId OtherPackage(EventIndex i) const {
    const Rec& r = rec(i);
    return (r.time & kSubjectMask) == kSubjectPkg ? r.subject : 0;
  }
  TextId Action(EventIndex i) const {
    const uint32_t slot = rec(i).out & 0xFF;
    return slot == kBigSlot ? bigActions_.Get(i) : actions_[slot];
  }
  // The output of an other event, which is always read in place.
  std::string_view OtherOutput(EventIndex i) const { return Output(i, nullptr); }

  // --- packages with tests, named by their interned path ---
  // Every package id with tests is below this.
  size_t PackageLimit() const { return tests_.PackageLimit(); }
  // The package's tests in id order.
  std::span<const TestId> PackageTests(TextId pkg) const { return tests_.PackageTests(pkg); }
  // The number of events of the package's tests stored so far.
  uint32_t PackageStamp(TextId pkg) const { return tests_.PackageStamp(pkg); }

  // The bytes the store holds, by kind, in the order of the parts of the
  // store: labels and counts.
  std::vector<std::pair<const char*, size_t>> MemoryUse() const;

 private:
  // Flags, in the low byte of a record's time word.
  enum : uint64_t {
    kTimeMask = 3,
    kTimeCompact = 1,  // Time present, in the time word
    kTimeExtra = 2,    // Time present, in bigTimes_
    kHasElapsed = 4,   // Elapsed in elapsed_
    kHasFailedBuild = 8,
    kSubjectMask = 3 << 4,
    kSubjectTestId = 1 << 4,  // subject is a TestId
    kSubjectPkg = 2 << 4,     // other event: subject is its package
    kSubjectName = 3 << 4,    // other event: subject is its interned test name
    kOutMask = 3 << 6,
    kOutPlain = 0,       // output in the arena as it is
    kOutForm = 1 << 6,   // output is a line of a known form, see lineForm
    kOutCut = 2 << 6,    // output in the arena without the test's name at the cut
    kOutExtra = 3 << 6,  // output in the arena, its reference in bigOutputs_
  };

  struct Rec {
    // Nanoseconds since timeBase_ as a signed 48-bit count << 16 | UTC
    // offset slot << 8 | flags.
    uint64_t time;
    // Output arena reference << 32 | stored length << 16 | name cut << 8 |
    // action slot; for a line of a known form, its parameters << 16 | form
    // << 8 | action slot.
    uint64_t out;
    uint32_t subject;  // see the flags
    uint32_t next;     // next event of the same test, or kNone
  };
  static_assert(sizeof(Rec) == 24);
  static int64_t delta(const Rec& r) { return static_cast<int64_t>(r.time) >> 16; }

  // 2^19 records of 24 bytes: a block is 6 whole huge pages.
  static constexpr size_t kRecBlockBits = 19;
  static constexpr uint32_t kRecMask = (1u << kRecBlockBits) - 1;
  static_assert((sizeof(Rec) << kRecBlockBits) % (size_t{2} << 20) == 0);
  static constexpr int64_t kMaxDelta = int64_t{1} << 47;
  static constexpr size_t kMaxOutput = size_t{1} << 24;
  // Outputs of at least this length have their reference in bigOutputs_.
  static constexpr size_t kBigOutput = size_t{1} << 16;
  // The test's name is cut from an output only where it starts this early.
  static constexpr size_t kMaxCut = 255;
  // With no more than this in the arena its next reference fits 32 bits.
  static constexpr size_t kMaxArenaBytes = size_t{1022} << textstore::Arena::kChunkBits;
  // The action or UTC offset slot that sends its value to a side table.
  static constexpr uint32_t kBigSlot = 255;

  struct ActionSlot {
    TextId id = 0;
    uint32_t slot = 0;
  };
  struct BigOutput {
    uint64_t ref;
    uint32_t len;
  };

  std::vector<BigBlock> blocks_;
  uint32_t count_ = 0;
  textstore::Arena outputs_;
  textstore::Interner strings_;
  TestTable tests_;
  textstore::BlockVector<uint32_t> others_;
  textstore::SideTable<double> elapsed_;
  textstore::SideTable<uint32_t> failedBuild_;
  textstore::SideTable<Instant> bigTimes_;
  textstore::SideTable<BigOutput> bigOutputs_;
  textstore::SideTable<TextId> bigActions_;
  // Compact instants count from the first one stored.
  int64_t timeBase_ = 0;
  bool hasTimeBase_ = false;
  // The UTC offsets of compact instants, in seconds, by slot.
  int32_t offsets_[kBigSlot] = {};
  uint32_t numOffsets_ = 0;
  uint32_t lastOffset_ = kBigSlot;
  // The actions by slot; the first slots hold the result actions' ids.
  std::vector<TextId> actions_;
  // Last package seen, to skip its hash lookup for runs of events of one
  // package.
  uint32_t lastPkg_ = 0;
  // Streams use a handful of actions; the recent ones are checked first.
  ActionSlot recentActions_[8] = {};
  uint32_t nextRecent_ = 0;

  Rec& rec(uint32_t i) {
    return reinterpret_cast<Rec*>(blocks_[i >> kRecBlockBits].data())[i & kRecMask];
  }
  const Rec& rec(uint32_t i) const {
    return reinterpret_cast<const Rec*>(blocks_[i >> kRecBlockBits].data())[i & kRecMask];
  }

  Result<uint32_t> newRec() {
    if (count_ == kNone) return Fail(ErrorKind::generic, "too many events");
    // Records come in fixed blocks so that they never move as the store grows.
    if ((count_ & kRecMask) == 0) {
      blocks_.emplace_back(sizeof(Rec) << kRecBlockBits,
                           blocks_.empty() ? HugePages::No : HugePages::Ask);
    }
    return count_++;
  }

  ActionSlot internAction(std::string_view s) {
    if (s.empty()) return {};
    for (const ActionSlot& a : recentActions_) {
      if (a.id != 0 && strings_.Get(a.id) == s) return a;
    }
    ActionSlot a{strings_.Intern(s), 0};
    a.slot = actionSlot(a.id);
    recentActions_[nextRecent_++ % 8] = a;
    return a;
  }

  uint32_t internCached(std::string_view s, uint32_t& last) {
    if (last != 0 && strings_.Get(last) == s) return last;
    last = strings_.Intern(s);
    return last;
  }

  int64_t walkSpanNs(const TestTable::Info& ti) const;
  uint32_t actionSlot(TextId id);
  uint32_t offsetSlot(int32_t offsetSec);
  // Whether `o` is one of the lines `go test -v` writes around the test's
  // name (a run, pause, cont or result line); if so, sets its form and
  // parameters in `out`.
  static bool lineForm(std::string_view o, std::string_view name, uint64_t& out);
  static size_t formSize(uint64_t out, size_t nameLen);

  // The time word of a compact instant, or 0 when `t` has no compact form:
  // nanoseconds since the epoch that fit 64 bits and lie within 2^47 of the
  // base (about 39 hours), and one of the first 255 UTC offsets seen.
  uint64_t compactTime(const Instant& t) {
    int64_t ns, d;
    if (t.nsec < 0 || t.nsec >= 1000000000 ||
        __builtin_mul_overflow(t.unixSec, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, int64_t{t.nsec}, &ns)) {
      return 0;
    }
    if (!hasTimeBase_) {
      timeBase_ = ns;
      hasTimeBase_ = true;
    }
    if (__builtin_sub_overflow(ns, timeBase_, &d) || d < -kMaxDelta || d >= kMaxDelta) return 0;
    uint32_t slot = lastOffset_;
    if (slot == kBigSlot || offsets_[slot] != t.offsetSec) {
      slot = offsetSlot(t.offsetSec);
      if (slot == kBigSlot) return 0;
      lastOffset_ = slot;
    }
    return static_cast<uint64_t>(d) << 16 | uint64_t{slot} << 8 | kTimeCompact;
  }

  // Stores the output of event i: returns its kind and sets its part of the
  // record's output word. An output that holds the event's test name early
  // on is stored without it.
  uint64_t storeOutput(uint32_t i, std::string_view o, std::string_view test, uint64_t& out) {
    if (o.size() >= kBigOutput || outputs_.Bytes() > kMaxArenaBytes) {
      bigOutputs_.Add(i, BigOutput{outputs_.Add(o), static_cast<uint32_t>(o.size())});
      return kOutExtra;
    }
    const size_t n = test.size();
    if (n != 0 && !o.empty() && (o[0] == '=' || o[0] == '-' || o[0] == ' ') &&
        lineForm(o, test, out)) {
      return kOutForm;
    }
    const size_t cut =
        n == 0 || o.size() < n ? std::string_view::npos : o.substr(0, kMaxCut + n).find(test);
    if (cut == std::string_view::npos) {
      out |= outputs_.Add(o) << 32 | uint64_t{o.size()} << 16;
      return kOutPlain;
    }
    out |= outputs_.Add(o.substr(0, cut), o.substr(cut + n)) << 32 | uint64_t{o.size() - n} << 16 |
           uint64_t{cut} << 8;
    return kOutCut;
  }

  struct Stored {
    uint32_t idx;
    TextId action;
  };
  // Stores the event (not its test linkage); `test` is the name of the test
  // it belongs to, empty for an other event.
  Result<Stored> store(const EventView& ev, std::string_view test) {
    if (ev.Output.size() >= kMaxOutput) return Fail(ErrorKind::generic, "event output too long");
    auto idx = newRec();
    if (!idx) return std::unexpected(idx.error());
    const uint32_t i = *idx;
    uint64_t time = 0;
    if (ev.Time) {
      time = compactTime(*ev.Time);
      if (time == 0) {
        bigTimes_.Add(i, *ev.Time);
        time = kTimeExtra;
      }
    }
    const ActionSlot act = internAction(ev.Action);
    if (act.slot == kBigSlot) bigActions_.Add(i, act.id);
    // The side tables are appended in index order, so lookups can bisect.
    if (ev.Elapsed) {
      elapsed_.Add(i, *ev.Elapsed);
      time |= kHasElapsed;
    }
    if (!ev.FailedBuild.empty()) {
      failedBuild_.Add(i, strings_.Intern(ev.FailedBuild));
      time |= kHasFailedBuild;
    }
    uint64_t out = act.slot;
    time |= storeOutput(i, ev.Output, test, out);
    Rec& r = rec(i);
    r.time = time;
    r.out = out;
    r.subject = 0;
    r.next = kNone;
    return Stored{i, act.id};
  }
};

}  // namespace plumet
