// SPDX-License-Identifier: MIT
#include "summary/pieces.h"

#include "summary/csv_rows.h"
#include "summary/data/record.h"
#include "summary/stats.h"

namespace plumet {

std::optional<SendLogMode> logsFor(PieceKinds kinds, SendLogMode mode) {
  // Only the JSON entries carry logs.
  if (!HasJson(kinds)) return std::nullopt;
  return mode;
}

std::optional<PieceKinds> PieceKindsFor(bool csv, bool json) {
  if (csv && json) return PieceKinds::CsvAndJson;
  if (csv) return PieceKinds::Csv;
  if (json) return PieceKinds::Json;
  return std::nullopt;
}

PackageTests TakePackageTests(const TestAnalysis& a, TestAnalysis::PackageId p,
                              std::optional<SendLogMode> logs, SecondsFrom secs) {
  PackageTests t;
  t.name = a.PackageName(p);
  std::span<const TestId> ids = a.PackageTests(p);
  t.tests.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const TestId id = ids[i];
    PackageTests::Test& x = t.tests[i];
    x.name = a.TestName(id);
    t.nameBytes += x.name.size();
    x.result = a.FirstResult(id);
    x.seconds =
        secs == SecondsFrom::TestTime ? a.TestTime(id).value_or(0.0) : a.TestSecondsSoFar(id);
    if (logs) {
      if (std::string log = statsTestLog(a, *logs, id, x.result); !log.empty()) {
        t.logs.emplace_back(static_cast<uint32_t>(i), std::move(log));
      }
    }
  }
  return t;
}

void MakePackagePiece(const PackageTests& t, PieceKinds kinds, textstore::Arena& text,
                      PackagePiece& out) {
  const size_t n = t.tests.size();
  // Texts are made in room kept from package to package, then kept whole.
  thread_local std::string scratch;
  if (HasCsv(kinds)) {
    thread_local std::vector<NameKey> es;
    es.resize(n);
    for (size_t i = 0; i < n; ++i) es[i] = {0, 0, t.tests[i].name, static_cast<uint32_t>(i)};
    SortByName(es);
    // The package's field starts each of its rows: quoted once, not per row.
    std::string prefix;
    AppendStatsRowPrefix(prefix, t.name);
    scratch.clear();
    for (size_t k = 0; k < n; ++k) {
      const PackageTests::Test& x = t.tests[es[k].index];
      const size_t start = scratch.size();
      AppendStatsRow(scratch, prefix, es[k].name, ResultText(x.result), x.seconds);
      if (scratch.size() - start > kCSVWriteBuffer) {
        out.longRows.emplace_back(start, scratch.size());
      }
    }
    out.csv = text.Keep(scratch);
  }
  if (HasJson(kinds)) {
    scratch.clear();
    auto log = t.logs.begin();
    for (size_t i = 0; i < n; ++i) {
      const PackageTests::Test& x = t.tests[i];
      std::string_view logText;
      if (log != t.logs.end() && log->first == i) logText = (log++)->second;
      if (i > 0) scratch += ',';
      data::SummaryDocumentBuilder::AppendTest(scratch, x.name, ResultText(x.result), x.seconds,
                                               logText);
    }
    out.json = text.Keep(scratch);
  }
}

void SummaryPrep::PackageDone(const TestAnalysis& a, uint32_t pkg) {
  a_ = &a;
  todo_.push_back(pkg);
}

bool SummaryPrep::Idle() {
  while (!todo_.empty()) {
    const TestAnalysis::PackageId p = todo_.front();
    todo_.pop_front();
    Made& m = made_[p];
    const uint32_t stamp = a_->PackageStamp(p);
    // Made already as it is now; and a package is made at most twice, so
    // that a stream repeating a package's end costs no more than twice its
    // tests: what changes after that is made at the end.
    if ((m.times > 0 && m.stamp == stamp) || m.times >= 2) continue;
    m.stamp = stamp;
    m.times++;
    m.piece = PackagePiece{};
    MakePackagePiece(TakePackageTests(*a_, p, logsFor(kinds_, logMode_), SecondsFrom::SpanSoFar),
                     kinds_, text_, m.piece);
    return true;
  }
  return false;
}

const PackagePiece* SummaryPrep::Piece(TestAnalysis::PackageId p, uint32_t stamp) const {
  auto it = made_.find(p);
  if (it == made_.end() || it->second.times == 0 || it->second.stamp != stamp) return nullptr;
  return &it->second.piece;
}

}  // namespace plumet
