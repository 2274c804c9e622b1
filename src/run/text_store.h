// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/big_block.h"

// Text storage for the stream analysis: an append-only arena whose texts never
// move, and an interning table over it. Internal to the event store.
namespace plumet::textstore {

// Append-only byte storage in fixed chunks; stored texts never move.
class Arena {
 public:
  static constexpr unsigned kChunkBits = 22;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;

  // Stores `s` followed by `t` as one text; returns its reference
  // (chunk << kChunkBits | position).
  uint64_t Add(std::string_view s, std::string_view t = {}) {
    const size_t n = s.size() + t.size();
    if (n == 0) return 0;
    if (chunks_.empty() || kChunk - used_ < n) {
      // A text longer than a chunk gets a chunk of its own, which then counts
      // as full.
      // The first chunk in small pages: most streams are small.
      chunks_.emplace_back(std::max(kChunk, n), chunks_.empty() ? HugePages::No : HugePages::Ask);
      bytes_ += std::max(kChunk, n);
      used_ = 0;
    }
    char* at = chunks_.back().data() + used_;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    if (!t.empty()) std::memcpy(at + s.size(), t.data(), t.size());
    uint64_t ref = (static_cast<uint64_t>(chunks_.size() - 1) << kChunkBits) | used_;
    used_ = std::min(used_ + n, kChunk);
    return ref;
  }
  // Stores `s`; returns the stored copy.
  std::string_view Keep(std::string_view s) { return Get(Add(s), s.size()); }
  std::string_view Get(uint64_t ref, size_t len) const {
    if (len == 0) return {};
    return {chunks_[ref >> kChunkBits].data() + (ref & (kChunk - 1)), len};
  }

  // Bytes of the chunks taken so far.
  size_t Bytes() const { return bytes_; }

 private:
  std::vector<BigBlock> chunks_;
  size_t used_ = 0;
  size_t bytes_ = 0;
};

// A growing array kept in blocks of 2^kBits elements: growing never moves
// what is stored, so it never holds two copies at once.
template <typename T, unsigned kBits = 12>
class BlockVector {
 public:
  T& operator[](size_t i) { return blocks_[i >> kBits][i & kMask]; }
  const T& operator[](size_t i) const { return blocks_[i >> kBits][i & kMask]; }
  size_t size() const { return size_; }
  void push_back(const T& v) {
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique<T[]>(kMask + 1));
    blocks_.back()[size_ & kMask] = v;
    ++size_;
  }
  size_t Bytes() const {
    return blocks_.size() * (sizeof(T) << kBits) +
           blocks_.capacity() * sizeof(std::unique_ptr<T[]>);
  }

 private:
  static constexpr size_t kMask = (size_t{1} << kBits) - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// Values that only some records have, keyed by record index and added in
// index order so that lookups bisect; keys and values in separate block
// arrays, without padding between them or spare room from doubling.
template <typename T>
class SideTable {
 public:
  void Add(uint32_t key, const T& v) {
    keys_.push_back(key);
    vals_.push_back(v);
  }
  // The value of `key`; it must have one.
  const T& Get(uint32_t key) const {
    const size_t n = keys_.size();
    size_t lo = 0, hi = n;
    // Keys spread about evenly over the records: the search starts where an
    // even spread puts the key and widens from there, which takes a few
    // steps where a bisection of the whole table takes twenty cache misses.
    if (const uint64_t last = n > 0 ? keys_[n - 1] : 0; last > 0) {
      size_t g = static_cast<size_t>(std::min<uint64_t>(n - 1, uint64_t{key} * (n - 1) / last));
      size_t step = 1;
      if (keys_[g] < key) {
        // The key is after g: [lo, hi) with keys_[hi] >= key or hi == n.
        for (;; step *= 2) {
          if (n - g <= step) {
            lo = g + 1, hi = n;
            break;
          }
          if (keys_[g + step] >= key) {
            lo = g + 1, hi = g + step;
            break;
          }
          g += step;
        }
      } else {
        // The key is at or before g.
        for (;; step *= 2) {
          if (g < step) {
            lo = 0, hi = g;
            break;
          }
          if (keys_[g - step] < key) {
            lo = g - step + 1, hi = g;
            break;
          }
          g -= step;
        }
      }
    }
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (keys_[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return vals_[lo];
  }
  // The number of values, and the value added at place `i` of them.
  size_t Size() const { return vals_.size(); }
  const T& At(size_t i) const { return vals_[i]; }
  size_t Bytes() const { return keys_.Bytes() + vals_.Bytes(); }

 private:
  BlockVector<uint32_t> keys_;
  BlockVector<T> vals_;
};

inline uint64_t hashBytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// Interned texts; id 0 is the empty text. An open-addressing table of ids
// with their hashes keeps lookups to one cache line in the common case.
class Interner {
 public:
  Interner() : slots_(64) { strs_.emplace_back(); }
  uint32_t Intern(std::string_view s) {
    if (s.empty()) return 0;
    uint64_t h = hashBytes(s);
    size_t i = find(s, h);
    if (slots_[i].id != 0) return slots_[i].id;
    std::string_view stored = arena_.Get(arena_.Add(s), s.size());
    uint32_t id = static_cast<uint32_t>(strs_.size());
    strs_.push_back(stored);
    slots_[i] = {static_cast<uint32_t>(h), id};
    if (2 * strs_.size() > slots_.size()) grow();
    return id;
  }
  std::optional<uint32_t> Find(std::string_view s) const {
    if (s.empty()) return 0;
    size_t i = find(s, hashBytes(s));
    if (slots_[i].id == 0) return std::nullopt;
    return slots_[i].id;
  }
  std::string_view Get(uint32_t id) const { return strs_[id]; }
  // Bytes held: the texts and the tables.
  size_t Bytes() const {
    return arena_.Bytes() + strs_.capacity() * sizeof(std::string_view) +
           slots_.capacity() * sizeof(Slot);
  }

 private:
  struct Slot {
    uint32_t hash;
    uint32_t id;  // 0: empty
  };
  Arena arena_;
  std::vector<std::string_view> strs_;
  std::vector<Slot> slots_;

  size_t find(std::string_view s, uint64_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& sl = slots_[i];
      if (sl.id == 0 || (sl.hash == static_cast<uint32_t>(h) && strs_[sl.id] == s)) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& sl : old) {
      if (sl.id == 0) continue;
      size_t i = hashBytes(strs_[sl.id]) & mask;
      while (slots_[i].id != 0) i = (i + 1) & mask;
      slots_[i] = sl;
    }
  }
};

}  // namespace plumet::textstore
