// SPDX-License-Identifier: MIT
#include "server/store_shared.h"

#include <algorithm>

namespace plumet::server {

void PackageNames::Start(const IngestPackage& p, std::vector<IngestRow>& rows) {
  names_.clear();
  for (const IngestTest& t : p.tests) names_.emplace_back(t.name, names_.size());
  // By name, then document order: of equal names the first stays.
  std::stable_sort(names_.begin(), names_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names_.erase(std::unique(names_.begin(), names_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               names_.end());
  rows_ = &rows;
  base_ = rows.size();
  next_ = 0;
  for (const auto& [name, at] : names_) rows.push_back({0, &p.tests[at]});
}

bool PackageNames::Known(std::string_view name, int64_t id) {
  while (next_ < names_.size() && names_[next_].first < name) ++next_;
  if (next_ < names_.size() && names_[next_].first == name) (*rows_)[base_ + next_++].testId = id;
  return next_ < names_.size();
}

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
