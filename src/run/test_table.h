// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "run/event.h"
#include "run/text_store.h"

namespace plumet {

// The tests of one stream for the event store, numbered in the order of
// their first event: each test's facts in 40 bytes, its name stored once,
// and the tests of each package (named by its interned id) by name. Finding
// or adding a test is inline: it runs once per test event.
class TestTable {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // The longest name a test can have.
  static constexpr size_t kMaxName = (size_t{1} << 24) - 1;

  struct Info {
    uint32_t nameRef = 0;  // in the names arena
    uint32_t nameLen : 24 = 0;
    // Action of the first pass, fail or skip event (the store's result
    // action ids, below 4); 0: none yet.
    uint32_t result : 2 = 0;
    uint32_t walk : 1 = 0;                // see minNs
    uint32_t failedOnce : 1 = 0;          // a fail event arrived, first or not
    uint32_t pkg = 0;                     // interned
    uint32_t head = kNone, tail = kNone;  // first and last event
    // The Elapsed of the first pass, fail or skip event, by its place in the
    // store's table of them; kNone: none.
    uint32_t resultElapsedAt = kNone;
    // Earliest and latest compact timestamp of the test's events so far, in
    // the store's compact form; a test with another instant (the zero
    // instant, far dates) is walked event by event instead.
    int64_t minNs = std::numeric_limits<int64_t>::max();
    int64_t maxNs = std::numeric_limits<int64_t>::min();
  };
  static_assert(sizeof(Info) == 40);

  size_t size() const { return infos_.size(); }
  Info& operator[](TestId id) { return infos_[id]; }
  const Info& operator[](TestId id) const { return infos_[id]; }
  std::string_view Name(TestId id) const {
    return names_.Get(infos_[id].nameRef, infos_[id].nameLen);
  }
  // Whether no further test can be added: its name's reference would not
  // fit 32 bits.
  bool Full() const { return names_.Bytes() > (size_t{1022} << textstore::Arena::kChunkBits); }

  // The test named `name` in package `pkg`, added when it is new; the name
  // must be at most kMaxName bytes and the table not Full.
  TestId FindOrAdd(uint32_t pkg, std::string_view name) {
    uint64_t h = testHash(pkg, name);
    RecentTest& r = recent_[h & (kRecent - 1)];
    if (r.hash == h && r.pkg == pkg && r.name == name) return r.id;
    if (pkgTables_.size() <= pkg) pkgTables_.resize(pkg + 1);
    PkgTable& pt = pkgTables_[pkg];
    if (pt.slots.empty()) {
      pt.slots.resize(16);
      pt.tags.resize(16);
    }
    size_t i = slotOf(pt, name, h);
    TestId id;
    if (pt.slots[i] != 0) {
      id = pt.slots[i] - 1;
    } else {
      id = static_cast<TestId>(infos_.size());
      Info ti;
      ti.nameRef = static_cast<uint32_t>(names_.Add(name));
      ti.nameLen = static_cast<uint32_t>(name.size());
      ti.pkg = pkg;
      infos_.push_back(ti);
      pt.slots[i] = id + 1;
      pt.tags[i] = static_cast<uint8_t>(h);
      pt.ids.push_back(id);
      // At most three quarters full keeps the probe sequences short.
      if (4 * ++pt.count > 3 * pt.slots.size()) grow(pt);
    }
    r = {h, Name(id), pkg, id};
    return id;
  }
  std::optional<TestId> Find(uint32_t pkg, std::string_view name) const {
    if (pkg >= pkgTables_.size() || pkgTables_[pkg].slots.empty()) return std::nullopt;
    const PkgTable& pt = pkgTables_[pkg];
    const uint32_t sl = pt.slots[slotOf(pt, name, testHash(pkg, name))];
    if (sl == 0) return std::nullopt;
    return sl - 1;
  }

  // Every package id with tests is below this.
  size_t PackageLimit() const { return pkgTables_.size(); }
  // The package's tests in id order.
  std::span<const TestId> PackageTests(uint32_t pkg) const {
    if (pkg >= pkgTables_.size()) return {};
    return pkgTables_[pkg].ids;
  }
  // The number of events of the package's tests stored so far, counted by
  // Stamp.
  uint32_t PackageStamp(uint32_t pkg) const {
    return pkg < pkgTables_.size() ? pkgTables_[pkg].stamp : 0;
  }
  void Stamp(uint32_t pkg) { pkgTables_[pkg].stamp++; }

  // Bytes held by the facts, the names, the tables by package and the cache.
  size_t InfoBytes() const { return infos_.Bytes(); }
  size_t NameBytes() const { return names_.Bytes(); }
  size_t PackageBytes() const;
  size_t CacheBytes() const { return kRecent * sizeof(RecentTest); }

 private:
  // Tests by name, one open-addressing table per package (indexed by the
  // package's interned id): a package's events come together, so its small
  // table stays in cache while they arrive. Slots hold the TestId + 1 (0:
  // empty), and beside them a byte of the name's hash.
  struct PkgTable {
    std::vector<uint32_t> slots;
    std::vector<uint8_t> tags;
    uint32_t count = 0;
    uint32_t stamp = 0;       // test events stored so far
    std::vector<TestId> ids;  // the package's tests in arrival order
  };

  // A direct-mapped cache of recently seen tests in front of the tables: a
  // stream's events come from a few running tests at a time, and the big
  // tables cost cache misses.
  struct RecentTest {
    uint64_t hash = 0;
    std::string_view name;
    uint32_t pkg = 0;
    TestId id = 0;
  };
  static constexpr size_t kRecent = 1024;

  textstore::BlockVector<Info> infos_;
  textstore::Arena names_;  // test names, stored once per test
  std::vector<PkgTable> pkgTables_;
  std::unique_ptr<RecentTest[]> recent_ = std::make_unique<RecentTest[]>(kRecent);

  static uint64_t testHash(uint32_t pkg, std::string_view name) {
    return textstore::hashBytes(name) ^ (static_cast<uint64_t>(pkg) * 0x9E3779B97F4A7C15ull);
  }

  // The slot of the test named `name` in the package's table, or the empty
  // slot where it would go.
  size_t slotOf(const PkgTable& pt, std::string_view name, uint64_t h) const {
    size_t mask = pt.slots.size() - 1;
    // The high half of the hash picks the slot; its low byte, kept beside
    // the slot, rejects most other names without touching their text.
    for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      const uint32_t sl = pt.slots[i];
      if (sl == 0) return i;
      if (pt.tags[i] == static_cast<uint8_t>(h) && Name(sl - 1) == name) return i;
    }
  }
  void grow(PkgTable& pt);
};

}  // namespace plumet
