// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/result_pack.h"
#include "server/store.h"

// What the two storage backends share while ingesting and reading: the
// rows of one document, their order and tallies, and the packing.
namespace plumet::server {

// One result of a document, its test named by id.
struct IngestRow {
  int64_t testId = 0;
  const IngestTest* test = nullptr;
};

// Sorts `rows` by test id; of rows with the same test id the first in the
// document stays (`test` pointers rise in document order within a package).
void SortIngestRows(std::vector<IngestRow>& rows);

// The results per code (pass, fail, skip, none) of sorted rows.
struct ResultCounts {
  int64_t n[4] = {0, 0, 0, 0};
};
ResultCounts CountResults(const std::vector<IngestRow>& rows);

// The packed chunks of sorted rows.
std::vector<PackedChunk> PackRows(const std::vector<IngestRow>& rows);

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence; 0: no limit.
std::string_view CutUTF8(std::string_view s, size_t n);

// The clock, in the store's microseconds.
int64_t NowMicros();

// How many runs a backend's scan of results asks for at once.
inline constexpr size_t kRunsPerQuery = 64;

}  // namespace plumet::server
