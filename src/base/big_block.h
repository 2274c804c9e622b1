// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace plumet {

// Whether a big block asks for huge pages. A small run touches a few pages
// of its first blocks: in huge pages each would cost 2 MiB of memory.
enum class HugePages { Ask, No };

// Memory for large arrays that live as long as the run, mapped in whole huge
// pages where the system offers them on request: touching such memory first
// then costs one page fault per 2 MiB rather than one per 4 KiB, which is
// most of what filling hundreds of megabytes costs on a virtual machine.
// Move-only; unmaps on destruction.
class BigBlock {
 public:
  BigBlock() = default;
  // At least `bytes` of zeroed memory, in whole huge pages; throws
  // std::bad_alloc when the system has none.
  explicit BigBlock(size_t bytes, HugePages huge = HugePages::Ask);
  BigBlock(BigBlock&& o) noexcept : p_(o.p_), size_(o.size_) { o.p_ = nullptr, o.size_ = 0; }
  BigBlock& operator=(BigBlock&& o) noexcept;
  BigBlock(const BigBlock&) = delete;
  BigBlock& operator=(const BigBlock&) = delete;
  ~BigBlock();

  char* data() const { return p_; }
  size_t size() const { return size_; }

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
};

}  // namespace plumet
