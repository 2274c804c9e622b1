// SPDX-License-Identifier: MIT
#include "summary/outputs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "summary/csv_field.h"
#include "summary/csv_rows.h"
#include "summary/out_builder.h"

namespace plumet {

namespace {

// The CSV write buffer over a writer, as a buffered writer keeps one: a
// record that does not fit fills the buffer, which is written out, and the
// rest of it goes on; a rest larger than the buffer while the buffer is empty
// goes out in one write. A full buffer is written out only when more bytes
// follow. After a failed write nothing more reaches the writer.
class BufferedOut {
 public:
  explicit BufferedOut(Writer& w) : w_(w) {}

  // One record.
  Status Record(std::string_view r) {
    while (r.size() > kSize - n_) {
      if (n_ == 0) return w_.Write(r);
      const size_t k = kSize - n_;
      std::memcpy(buf_ + n_, r.data(), k);
      n_ = kSize;
      r.remove_prefix(k);
      if (auto st = writeOut(); !st) return st;
    }
    std::memcpy(buf_ + n_, r.data(), r.size());
    n_ += r.size();
    return {};
  }

  // Writes out the rest.
  Status Finish() {
    if (n_ == 0) return {};
    return writeOut();
  }

 private:
  static constexpr size_t kSize = 4096;

  Status writeOut() {
    auto st = w_.Write(std::string_view(buf_, n_));
    n_ = 0;
    return st;
  }

  Writer& w_;
  char buf_[kSize];
  size_t n_ = 0;
};

std::optional<std::string_view> hashOf(const SummaryRequest& req) {
  if (!req.commitHash) return std::nullopt;
  return std::string_view(*req.commitHash);
}

}  // namespace

Status PrintStatsCSV(const TestAnalysis& a, Writer& w) {
  BufferedOut out(w);
  std::string row;
  AppendCSVRecord(row, StatsHeader);
  if (auto st = out.Record(row); !st) return st;
  // The package's field starts each of its rows: quoted once per package
  // (the rows of one package mostly come together), not per row.
  std::string prefix;
  std::string_view prefixOf;
  bool havePrefix = false;
  for (TestId id : sortedTestIds(a)) {
    const std::string_view pkg = a.TestPackage(id);
    if (!havePrefix || pkg != prefixOf) {
      prefix.clear();
      AppendStatsRowPrefix(prefix, pkg);
      prefixOf = pkg;
      havePrefix = true;
    }
    row.clear();
    AppendStatsRow(row, prefix, a.TestName(id), ResultText(a.FirstResult(id)),
                   a.TestTime(id).value_or(0.0));
    if (auto st = out.Record(row); !st) return st;
  }
  return out.Finish();
}

std::unique_ptr<SummaryDocument> MakeSummaryDocument(const TestAnalysis& a,
                                                     const RecordContext& ctx) {
  auto d = std::make_unique<SummaryDocument>();
  // Room for the whole document, to spare regrowing a large one.
  size_t size = 512;
  for (TestAnalysis::PackageId p : a.PackagesWithTests()) {
    size += 32 + a.PackageName(p).size();
    for (TestId id : a.PackageTests(p)) size += 48 + a.TestName(id).size();
  }
  d->b_.Reserve(size);
  VisitRecordTests(
      a, ctx, [&](std::string_view p) { d->b_.Package(p); },
      [&](RecordTest&& t) { d->b_.Test(t.name, ResultText(t.result), t.elapsed, t.log); });
  d->head_ = statsRecordWithoutTests(a, ctx);
  d->numTests_ = a.NumTests();
  if (auto parts = d->b_.FinishParts(d->head_)) {
    d->parts_ = std::move(*parts);
  } else {
    d->built_ = std::unexpected(parts.error());
  }
  return d;
}

Result<std::string> SummaryDocument::With(const Instant& start, const Instant& finish) const {
  data::TestStatsRecord head = head_;
  head.Start = start;
  head.Finish = finish;
  return b_.JoinedWith(head);
}

Status maybeDoCSVOut(const SummaryRequest& req, const TestAnalysis& a) {
  auto out = outBuilder(*req.log, req.csvOutPath, "csv-out", hashOf(req));
  if (!out) return Fail(out.error());
  Status st = PrintStatsCSV(a, out->writer());
  if (!st) req.log->Error("error printing stats csv", {{"err", st.error()}});
  return st;
}

Status maybeDoJSONOut(const SummaryRequest& req, const SummaryDocument& d) {
  auto out = outBuilder(*req.log, req.jsonOutPath, "json-out", hashOf(req));
  if (!out) return Fail(out.error());
  Status st = d.Built();
  if (!st) out->MarkFailed();  // nothing was written: the file is empty
  if (st) st = out->writer().WriteParts(d.Parts());
  if (!st) req.log->Error("error encoding stats json", {{"err", st.error()}});
  return st;
}

Status maybeDoJSONOut(const SummaryRequest& req, const TestAnalysis& a) {
  return maybeDoJSONOut(req, *MakeSummaryDocument(a, req.record));
}

}  // namespace plumet
