// SPDX-License-Identifier: MIT
#include "server/store_shared.h"

#include <algorithm>

namespace plumet::server {

void SortIngestRows(std::vector<IngestRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const IngestRow& a, const IngestRow& b) {
    return a.testId < b.testId || (a.testId == b.testId && a.test < b.test);
  });
  rows.erase(
      std::unique(rows.begin(), rows.end(),
                  [](const IngestRow& a, const IngestRow& b) { return a.testId == b.testId; }),
      rows.end());
}

ResultCounts CountResults(const std::vector<IngestRow>& rows) {
  ResultCounts c;
  for (const IngestRow& r : rows) ++c.n[static_cast<int>(r.test->result) & 3];
  return c;
}

std::vector<PackedChunk> PackRows(const std::vector<IngestRow>& rows) {
  ResultPacker packer;
  for (const IngestRow& r : rows) packer.Add(r.testId, r.test->result, r.test->elapsedUs);
  return packer.Finish();
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (n == 0 || s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

int64_t NowMicros() {
  return ToUnixMicros(Now());
}

}  // namespace plumet::server
