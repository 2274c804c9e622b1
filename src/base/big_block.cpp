// SPDX-License-Identifier: MIT
#include "base/big_block.h"

#include "base/out_of_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace plumet {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

BigBlock::BigBlock(size_t bytes, HugePages huge) {
  const size_t len = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  if (len == 0) return;
  // Mapped one huge page longer, then trimmed to a huge-page boundary: only
  // aligned 2 MiB ranges can be huge pages.
  void* m =
      mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) OutOfMemory();
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(m, aligned - start);
  if (const size_t tail = start + len + kHugePage - (aligned + len); tail > 0) {
    munmap(reinterpret_cast<void*>(aligned + len), tail);
  }
  p_ = reinterpret_cast<char*>(aligned);
  size_ = len;
  // Advice only: without huge pages the memory works all the same.
  if (huge == HugePages::Ask) madvise(p_, size_, MADV_HUGEPAGE);
}

BigBlock& BigBlock::operator=(BigBlock&& o) noexcept {
  if (this != &o) {
    BigBlock old(std::move(*this));
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

BigBlock::~BigBlock() {
  if (p_ != nullptr) munmap(p_, size_);
}

}  // namespace plumet
