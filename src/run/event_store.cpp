// SPDX-License-Identifier: MIT
// The parts of the event store that run rarely (table growth) or only when
// the stored events are read back; adding an event is inline in the header.
#include "run/event_store.h"

#include <algorithm>
#include <cassert>

#include "base/instant.h"

namespace plumet {

namespace {

template <typename T>
const T* findExtra(const std::vector<std::pair<uint32_t, T>>& v, uint32_t idx) {
  auto it =
      std::lower_bound(v.begin(), v.end(), idx,
                       [](const std::pair<uint32_t, T>& e, uint32_t i) { return e.first < i; });
  return it != v.end() && it->first == idx ? &it->second : nullptr;
}

}  // namespace

EventStore::EventStore() {
  // The result actions are interned first, in the order that gives them the
  // ids the header names, so that the rules compare actions with constants.
  constexpr std::pair<TextId, std::string_view> kResults[] = {
      {kPass, "pass"}, {kFail, "fail"}, {kSkip, "skip"}, {kBuildFail, "build-fail"}};
  for (const auto& [id, text] : kResults) {
    [[maybe_unused]] const TextId got = strings_.Intern(text);
    assert(got == id);
  }
}

std::vector<std::pair<const char*, size_t>> EventStore::MemoryUse() const {
  size_t pkgs = pkgTables_.capacity() * sizeof(PkgTable);
  for (const PkgTable& pt : pkgTables_) {
    pkgs += pt.slots.capacity() * sizeof(TestSlot) + pt.ids.capacity() * sizeof(TestId);
  }
  const size_t sides = others_.capacity() * sizeof(others_[0]) +
                       elapsed_.capacity() * sizeof(elapsed_[0]) +
                       failedBuild_.capacity() * sizeof(failedBuild_[0]) +
                       bigTimes_.capacity() * sizeof(bigTimes_[0]);
  return {{"event records", blocks_.size() * (sizeof(Rec) << kRecBlockBits)},
          {"output text", outputs_.Bytes()},
          {"tests", tests_.Bytes()},
          {"test names", names_.Bytes()},
          {"tests by package", pkgs},
          {"interned texts", strings_.Bytes()},
          {"side tables", sides + kRecent * sizeof(RecentTest)}};
}

void EventStore::grow(PkgTable& pt) {
  std::vector<TestSlot> old(pt.slots.size() * 2, TestSlot{0, 0});
  old.swap(pt.slots);
  size_t mask = pt.slots.size() - 1;
  // The slots keep only the low half of the hash; the high half, which picks
  // the slot, is computed again from the name.
  for (const TestSlot& sl : old) {
    if (sl.idPlus1 == 0) continue;
    const TestInfo& t = tests_[sl.idPlus1 - 1];
    size_t i = (testHash(t.pkg, t.name) >> 32) & mask;
    while (pt.slots[i].idPlus1 != 0) i = (i + 1) & mask;
    pt.slots[i] = sl;
  }
}

int64_t EventStore::walkSpanNs(const TestInfo& ti) const {
  // Some instant did not fit the compact form: compare them all as instants,
  // as a list of events would be.
  std::optional<Instant> earliest, latest;
  for (uint32_t i = ti.head; i != kNone; i = rec(i).next) {
    std::optional<Instant> t = timeOf(i);
    if (!t || t->IsZero()) continue;
    if (!earliest || t->Before(*earliest)) earliest = t;
    if (!latest || t->After(*latest)) latest = t;
  }
  return earliest ? latest->Sub(*earliest) : 0;
}

std::optional<Instant> EventStore::timeOf(uint32_t i) const {
  const Rec& r = rec(i);
  if (r.flags & kHasTime) {
    int64_t sec = FloorDiv(r.timeNs, 1000000000);
    return Instant{sec, static_cast<int32_t>(r.timeNs - sec * 1000000000),
                   static_cast<int32_t>(r.offsetMin) * 60};
  }
  if (r.flags & kTimeExtra) return *findExtra(bigTimes_, i);
  return std::nullopt;
}

EventView EventStore::View(EventIndex i) const {
  const Rec& r = rec(i);
  EventView v;
  v.Time = timeOf(i);
  v.Action = strings_.Get(r.action);
  if (r.flags & kTestEvent) {
    v.Package = strings_.Get(tests_[r.subject].pkg);
    v.Test = tests_[r.subject].name;
  } else if (r.flags & kSubjectPkg) {
    v.Package = strings_.Get(r.subject);
  } else if (r.flags & kSubjectTest) {
    v.Test = strings_.Get(r.subject);
  }
  // The side tables are searched only for the events whose flags say that
  // they hold an entry.
  if (r.flags & kHasElapsed) v.Elapsed = *findExtra(elapsed_, i);
  v.Output = Output(i);
  if (r.flags & kHasFailedBuild) v.FailedBuild = strings_.Get(*findExtra(failedBuild_, i));
  return v;
}

}  // namespace plumet
