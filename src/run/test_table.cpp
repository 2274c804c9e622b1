// SPDX-License-Identifier: MIT
// The rarely run parts of the test table: growing a package's table and
// counting its bytes.
#include "run/test_table.h"

namespace plumet {

size_t TestTable::PackageBytes() const {
  size_t bytes = pkgTables_.capacity() * sizeof(PkgTable);
  for (const PkgTable& pt : pkgTables_) {
    bytes += pt.slots.capacity() * sizeof(uint32_t) + pt.tags.capacity() +
             pt.ids.capacity() * sizeof(TestId);
  }
  return bytes;
}

void TestTable::grow(PkgTable& pt) {
  std::vector<uint32_t> old(pt.slots.size() * 2, 0);
  old.swap(pt.slots);
  std::vector<uint8_t> oldTags(pt.slots.size(), 0);
  oldTags.swap(pt.tags);
  size_t mask = pt.slots.size() - 1;
  // The slots keep only a byte of the hash; the high half, which picks the
  // slot, is computed again from the name.
  for (size_t k = 0; k < old.size(); k++) {
    if (old[k] == 0) continue;
    const TestId id = old[k] - 1;
    size_t i = (testHash(infos_[id].pkg, Name(id)) >> 32) & mask;
    while (pt.slots[i] != 0) i = (i + 1) & mask;
    pt.slots[i] = old[k];
    pt.tags[i] = oldTags[k];
  }
}

}  // namespace plumet
