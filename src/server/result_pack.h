// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"

// A run's results as both backends keep them: packed, in test id order, into
// chunks of under a kilobyte, each stored as one row keyed by (run, first
// test id). A chunk is a list of entries, each two varints: the test id's
// distance from the entry before (from the chunk's first test id for the
// first entry) and (elapsed microseconds << 2 | result code). A run of 5,000
// tests is some twenty rows of about 3.5 bytes a result; a whole run reads as
// a short key range, one test of one run as one key lookup.
namespace plumet::server {

// Chunks stay under this many bytes, so that a chunk fits inside a SQLite
// b-tree cell of a 4 KiB page (no overflow page) and under PostgreSQL's
// TOAST threshold.
inline constexpr size_t kChunkBytes = 960;

struct PackedChunk {
  int64_t firstTest = 0;
  std::string data;
};

// Packs results given in strictly rising test id order.
class ResultPacker {
 public:
  // A negative `elapsedUs` is kept as 0.
  void Add(int64_t testId, TestResult result, int64_t elapsedUs);
  // The chunks made; the packer is empty again.
  std::vector<PackedChunk> Finish();

 private:
  std::vector<PackedChunk> chunks_;
  int64_t last_ = 0;
};

// Calls `fn(testId, result, elapsedUs)` for each entry of the chunk stored
// under `firstTest`; false when the data is damaged (entries before the
// damage have been given).
template <typename F>
bool UnpackChunk(int64_t firstTest, std::string_view data, F&& fn);

// Gives `fn` each entry, as a row of run `runId`, of the chunk stored under
// `firstTest` whose test id is in [lo, hi]; false when the data is damaged.
bool EmitChunk(int64_t runId, int64_t firstTest, std::string_view data, int64_t lo, int64_t hi,
               const std::function<void(const ResultRow&)>& fn);
// Every test id, for EmitChunk.
inline constexpr int64_t kFirstTestId = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kLastTestId = std::numeric_limits<int64_t>::max();

// What reading a damaged chunk of run `runId` fails with.
Error DamagedResults(int64_t runId);

// The entry of `testId` in the chunk stored under `firstTest`, if it has one.
std::optional<ResultRow> FindInChunk(int64_t firstTest, std::string_view data, int64_t testId);

namespace pack_detail {

// Reads one varint at `p` (below `end`); nullptr when it runs past `end` or
// is longer than 64 bits.
inline const unsigned char* readVarint(const unsigned char* p, const unsigned char* end,
                                       uint64_t& v) {
  if (p < end && *p < 0x80) {
    v = *p;
    return p + 1;
  }
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return p;
  }
  return nullptr;
}

}  // namespace pack_detail

template <typename F>
bool UnpackChunk(int64_t firstTest, std::string_view data, F&& fn) {
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  const auto end = p + data.size();
  uint64_t test = static_cast<uint64_t>(firstTest);
  while (p < end) {
    uint64_t delta = 0, value = 0;
    p = pack_detail::readVarint(p, end, delta);
    if (p == nullptr) return false;
    p = pack_detail::readVarint(p, end, value);
    if (p == nullptr) return false;
    test += delta;
    fn(static_cast<int64_t>(test), static_cast<TestResult>(value & 3),
       static_cast<int64_t>(value >> 2));
  }
  return true;
}

}  // namespace plumet::server
