// SPDX-License-Identifier: MIT
#include "summary/outputs.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "summary/csv_field.h"
#include "summary/data/record.h"
#include "summary/out_builder.h"
#include "summary/stats.h"

namespace plumet {

namespace {

// A 4,096-byte write buffer over a writer, as a buffered writer keeps one: a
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

  // Records one after another, none longer than the buffer: for them the
  // buffer only ever fills and is written out, so whole buffers of them can
  // go straight to the writer.
  Status ShortRecords(std::string_view rs) {
    while (!rs.empty()) {
      if (n_ == kSize) {
        if (auto st = writeOut(); !st) return st;
      }
      if (n_ == 0 && rs.size() > kSize) {
        if (auto st = w_.Write(rs.substr(0, kSize)); !st) return st;
        rs.remove_prefix(kSize);
        continue;
      }
      const size_t k = std::min(kSize - n_, rs.size());
      std::memcpy(buf_ + n_, rs.data(), k);
      n_ += k;
      rs.remove_prefix(k);
    }
    return {};
  }

  // Writes out the rest; its failure is not reported.
  void Finish() {
    if (n_ > 0) (void)w_.Write(std::string_view(buf_, n_));
    n_ = 0;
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

// Every package's piece: the one made while the stream was analysed where
// it is still valid, else one made now.
class SummaryPieces {
 public:
  SummaryPieces(const TestAnalysis& a, const SummaryPrep* prep, bool csv, bool json) {
    std::vector<TestAnalysis::PackageId> missing;
    size_t missingTests = 0;
    const std::vector<TestAnalysis::PackageId> pkgs = a.PackagesWithTests();
    if (!pkgs.empty()) by_.resize(*std::max_element(pkgs.begin(), pkgs.end()) + size_t{1});
    for (TestAnalysis::PackageId p : pkgs) {
      const PackagePiece* pc = nullptr;
      if (prep != nullptr && a.HasTestTimes()) pc = prep->Piece(p, a.PackageStamp(p));
      if (pc != nullptr) {
        by_[p] = pc;
      } else {
        missing.push_back(p);
        missingTests += a.PackageTests(p).size();
      }
    }
    auto make = [&a, csv, json](std::span<const TestAnalysis::PackageId> ps) {
      std::deque<PackagePiece> made;
      for (TestAnalysis::PackageId p : ps) {
        MakePackagePiece(TakePackageTests(a, p, json, true), csv, json, made.emplace_back());
      }
      return made;
    };
    // Many tests left: a second thread makes the pieces of the first half.
    size_t half = 0;
    if (missingTests >= 20000) {
      for (size_t sum = 0; half < missing.size() && 2 * sum < missingTests; ++half) {
        sum += a.PackageTests(missing[half]).size();
      }
    }
    std::span<const TestAnalysis::PackageId> all(missing);
    std::optional<std::future<std::deque<PackagePiece>>> first;
    if (half > 0) {
      try {
        first = std::async(std::launch::async, make, all.subspan(0, half));
      } catch (const std::system_error&) {
        half = 0;
      }
    }
    std::deque<PackagePiece> second = make(all.subspan(half));
    if (first) own_ = first->get();
    for (PackagePiece& pc : second) own_.push_back(std::move(pc));
    for (size_t i = 0; i < missing.size(); ++i) by_[missing[i]] = &own_[i];
  }

  const PackagePiece& Of(TestAnalysis::PackageId p) const { return *by_[p]; }

 private:
  std::vector<const PackagePiece*> by_;  // by package
  std::deque<PackagePiece> own_;
};

// The CSV summary through a 4,096-byte buffer: the header, then each
// package's rows in key order.
Status writeStatsCSV(Writer& w, const TestAnalysis& a, const SummaryPieces& ps) {
  BufferedOut out(w);
  std::string row;
  AppendCSVRecord(row, StatsHeader);
  if (auto st = out.Record(row); !st) return st;
  if (auto order = PackagesInKeyOrder(a)) {
    for (TestAnalysis::PackageId p : *order) {
      const PackagePiece& pc = ps.Of(p);
      std::string_view csv = pc.csv;
      size_t from = 0;
      for (auto [start, end] : pc.longRows) {
        if (auto st = out.ShortRecords(csv.substr(from, start - from)); !st) return st;
        if (auto st = out.Record(csv.substr(start, end - start)); !st) return st;
        from = end;
      }
      if (auto st = out.ShortRecords(csv.substr(from)); !st) return st;
    }
  } else {
    // A package path holding the key separator: rows of packages can
    // interleave, so they go one by one in the order of the whole keys.
    for (TestId id : sortedTestIds(a)) {
      row.clear();
      AppendCSVField(row, a.TestPackage(id));
      row += ',';
      AppendCSVField(row, a.TestName(id));
      row += ',';
      AppendCSVField(row, a.TestResult(id));
      row += ',';
      AppendSeconds(row, a.TestTime(id).value_or(0.0));
      row += '\n';
      if (auto st = out.Record(row); !st) return st;
    }
  }
  out.Finish();
  return {};
}

// The JSON summary document, in parts that refer to the builder and to the
// packages' pieces, and how building it went.
struct JSONDoc {
  data::SummaryDocumentBuilder b;
  std::vector<std::string_view> parts;
  Status st;
};

// The summary document of GetStatsRecord(a), from the packages' pieces.
std::unique_ptr<JSONDoc> makeStatsJSON(const TestAnalysis& a, const SummaryPieces& ps) {
  std::vector<TestAnalysis::PackageId> pkgs = a.PackagesWithTests();
  std::sort(pkgs.begin(), pkgs.end(),
            [&a](auto x, auto y) { return a.PackageName(x) < a.PackageName(y); });
  auto d = std::make_unique<JSONDoc>();
  size_t size = 512;
  for (TestAnalysis::PackageId p : pkgs) size += 32 + a.PackageName(p).size();
  d->b.Reserve(size);
  for (TestAnalysis::PackageId p : pkgs) {
    d->b.Package(a.PackageName(p));
    d->b.TestsByRef(ps.Of(p).json);
  }
  auto parts = d->b.FinishParts(statsRecordWithoutTests(a));
  if (parts) {
    d->parts = std::move(*parts);
  } else {
    d->st = std::unexpected(parts.error());
  }
  return d;
}

Status writeCSVOut(const testOb& ob, const TestAnalysis& a, const SummaryPieces& ps) {
  auto out = outBuilder(ob, *ob.logger, ob.csvOutPath, "csv-out");
  if (!out) return Fail(out.error());
  Status st = writeStatsCSV(*out->writer, a, ps);
  if (!st) ob.logger->Error("error printing stats csv", {{"err", st.error()}});
  out->close();
  return st;
}

Status writeJSONOut(const testOb& ob, const JSONDoc& d) {
  auto out = outBuilder(ob, *ob.logger, ob.jsonOutPath, "json-out");
  if (!out) return Fail(out.error());
  Status st = d.st;
  if (st) st = out->writer->WriteParts(d.parts);
  if (!st) ob.logger->Error("error encoding stats json", {{"err", st.error()}});
  out->close();
  return st;
}

}  // namespace

Status PrintStatsCSV(const TestAnalysis& a, Writer& w) {
  return writeStatsCSV(w, a, SummaryPieces(a, nullptr, true, false));
}

Status maybeDoCSVOut(const testOb& ob, const TestAnalysis& a) {
  return writeCSVOut(ob, a, SummaryPieces(a, nullptr, true, false));
}

Status maybeDoJSONOut(const testOb& ob, const TestAnalysis& a) {
  return writeJSONOut(ob, *makeStatsJSON(a, SummaryPieces(a, nullptr, false, true)));
}

void doSummaryFiles(const testOb& ob, const TestAnalysis& a, const SummaryPrep* prep) {
  const bool wantCSV = !ob.csvOutPath.empty();
  const bool wantJSON = !ob.jsonOutPath.empty();
  if (!wantCSV && !wantJSON) return;
  const SummaryPieces ps(a, prep, wantCSV, wantJSON);
  if (wantCSV && wantJSON) {
    // The document is put together on a second thread while the CSV
    // summary is written; the JSON file is opened only after that.
    std::optional<std::future<std::unique_ptr<JSONDoc>>> building;
    try {
      building = std::async(std::launch::async, [&a, &ps] { return makeStatsJSON(a, ps); });
    } catch (const std::system_error&) {
    }
    (void)writeCSVOut(ob, a, ps);
    (void)writeJSONOut(ob, *(building ? building->get() : makeStatsJSON(a, ps)));
    return;
  }
  if (wantCSV) (void)writeCSVOut(ob, a, ps);
  if (wantJSON) (void)writeJSONOut(ob, *makeStatsJSON(a, ps));
}

}  // namespace plumet
