// SPDX-License-Identifier: MIT
// The rarely run parts of the test table: growing a package's table and
// counting its bytes.
#include "run/test_table.h"

namespace plumet {

size_t TestTable::PackageBytes() const {
  size_t bytes = pkgTables_.capacity() * sizeof(PkgTable);
  for (const PkgTable& pt : pkgTables_) {
    bytes += pt.slots.capacity() * sizeof(TestSlot) + pt.ids.capacity() * sizeof(TestId);
  }
  return bytes;
}

void TestTable::grow(PkgTable& pt) {
  std::vector<TestSlot> old(pt.slots.size() * 2, TestSlot{0, 0});
  old.swap(pt.slots);
  size_t mask = pt.slots.size() - 1;
  // The slots keep only the low half of the hash; the high half, which picks
  // the slot, is computed again from the name.
  for (const TestSlot& sl : old) {
    if (sl.idPlus1 == 0) continue;
    const TestId id = sl.idPlus1 - 1;
    size_t i = (testHash(infos_[id].pkg, Name(id)) >> 32) & mask;
    while (pt.slots[i].idPlus1 != 0) i = (i + 1) & mask;
    pt.slots[i] = sl;
  }
}

}  // namespace plumet
