// SPDX-License-Identifier: MIT
#include "server/result_pack.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace plumet::server {

namespace {

// The longest entry: two varints of at most ten bytes each.
constexpr size_t kMaxEntry = 20;

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and 0 still takes one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

void ResultPacker::Add(int64_t testId, TestResult result, int64_t elapsedUs) {
  // Room for the longest entry is checked before writing, so no entry is split between chunks: a
  // new one starts once the last holds more than 940 bytes.
  if (chunks_.empty() || chunks_.back().data.size() + kMaxEntry > kChunkBytes) {
    chunks_.push_back({testId, {}});
    chunks_.back().data.reserve(kChunkBytes);
    // The first delta of a chunk is then 0, so each chunk decodes from its own first id.
    last_ = testId;
  }
  std::string& out = chunks_.back().data;
  appendVarint(out, static_cast<uint64_t>(testId - last_));
  // Times are below 2^52 microseconds (a century), so two more bits fit.
  const auto us = static_cast<uint64_t>(std::clamp<int64_t>(elapsedUs, 0, INT64_MAX >> 2));
  // The result code must fit two bits. 1500 microseconds with code 1 become 6001; readers take
  // 6001 & 3 = 1 and 6001 >> 2 = 1500.
  appendVarint(out, us << 2 | static_cast<uint64_t>(result));
  last_ = testId;
}

std::vector<PackedChunk> ResultPacker::Finish() {
  last_ = 0;
  return std::exchange(chunks_, {});
}

bool EmitChunk(int64_t runId, int64_t firstTest, std::string_view data, int64_t lo, int64_t hi,
               const std::function<void(const ResultRow&)>& fn) {
  ResultRow row;
  row.runId = runId;
  // One row serves all calls, so `fn` must copy what it wants to keep.
  return UnpackChunk(firstTest, data, [&](int64_t test, TestResult res, int64_t us) {
    if (test < lo || test > hi) return;
    row.testId = test;
    row.result = res;
    row.elapsedUs = us;
    fn(row);
  });
}

Error DamagedResults(int64_t runId) {
  return Error(ErrorKind::generic, fmt::format("the stored results of run {} are damaged", runId));
}

std::optional<ResultRow> FindInChunk(int64_t firstTest, std::string_view data, int64_t testId) {
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  const auto end = p + data.size();
  uint64_t test = static_cast<uint64_t>(firstTest);
  const auto want = static_cast<uint64_t>(testId);
  while (p < end) {
    uint64_t delta = 0, value = 0;
    p = pack_detail::readVarint(p, end, delta);
    if (p == nullptr) return std::nullopt;
    test += delta;
    // The value is needed only for the entry looked for.
    if (test > want) return std::nullopt;
    p = pack_detail::readVarint(p, end, value);
    if (p == nullptr) return std::nullopt;
    if (test == want) {
      // The run id stays 0, since a chunk does not hold it.
      return ResultRow{0, testId, static_cast<TestResult>(value & 3),
                       static_cast<int64_t>(value >> 2)};
    }
  }
  return std::nullopt;
}

}  // namespace plumet::server
