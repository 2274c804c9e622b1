// SPDX-License-Identifier: MIT
#include "summary/outputs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "summary/csv_field.h"
#include "summary/csv_rows.h"
#include "summary/data/record.h"
#include "summary/out_builder.h"
#include "summary/stats.h"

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

  // Writes out the rest.
  Status Finish() {
    if (n_ == 0) return {};
    return writeOut();
  }

 private:
  static constexpr size_t kSize = kCSVWriteBuffer;

  Status writeOut() {
    auto st = w_.Write(std::string_view(buf_, n_));
    n_ = 0;
    return st;
  }

  Writer& w_;
  char buf_[kSize];
  size_t n_ = 0;
};

// The packages in the order the CSV summary takes them, and whether that is
// the order of the test keys (else the CSV summary does not use pieces).
struct PieceOrder {
  std::vector<TestAnalysis::PackageId> pkgs;
  bool keyOrder;
};
PieceOrder pieceOrder(const TestAnalysis& a) {
  if (auto order = PackagesInKeyOrder(a)) return {std::move(*order), true};
  return {a.PackagesWithTests(), false};
}

// For the CSV summary alone: without the key order it uses no pieces.
PieceOrder csvOnlyOrder(const TestAnalysis& a) {
  PieceOrder o = pieceOrder(a);
  if (!o.keyOrder) o.pkgs.clear();
  return o;
}

// Every package's piece: the one made while the stream was analysed where
// it is still valid, else one made now. The missing ones are made in the
// order given, on a second thread and on the thread asking for them, so that
// the CSV summary can be written while the rest is still being made.
class SummaryPieces {
 public:
  SummaryPieces(const TestAnalysis& a, const SummaryPrep* prep, PieceKinds kinds,
                SendLogMode logMode, PieceOrder order)
      : a_(a),
        kinds_(kinds),
        logMode_(logMode),
        keyOrder_(order.keyOrder),
        order_(std::move(order.pkgs)) {
    if (!order_.empty()) by_.resize(*std::max_element(order_.begin(), order_.end()) + size_t{1});
    slot_.resize(order_.size(), kNone);
    size_t missingTests = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      const TestAnalysis::PackageId p = order_[i];
      const PackagePiece* pc = nullptr;
      if (prep != nullptr && a.HasTestTimes()) pc = prep->Piece(p, a.PackageStamp(p));
      if (pc != nullptr) {
        by_[p] = pc;
      } else {
        slot_[i] = missing_.size();
        missing_.push_back(p);
        missingTests += a.PackageTests(p).size();
      }
    }
    own_.resize(missing_.size());
    done_ = std::make_unique<std::atomic<bool>[]>(missing_.size());
    for (size_t k = 0; k < missing_.size(); ++k) by_[missing_[k]] = &own_[k];
    // Few tests left: not worth a thread.
    if (missingTests >= 20000) {
      try {
        helper_ = std::thread([this] {
          while (makeNext(helperText_)) {
          }
        });
      } catch (const std::system_error&) {
      }
    }
  }
  ~SummaryPieces() {
    // What nobody has taken is not made.
    next_.store(missing_.size(), std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
  }
  SummaryPieces(const SummaryPieces&) = delete;
  SummaryPieces& operator=(const SummaryPieces&) = delete;

  // The piece of the i-th package of the order, once made; makes missing
  // ones meanwhile.
  const PackagePiece& Get(size_t i) {
    const size_t k = slot_[i];
    if (k == kNone) return *by_[order_[i]];
    while (!done_[k].load(std::memory_order_acquire)) {
      if (!makeNext(callerText_)) done_[k].wait(false, std::memory_order_acquire);
    }
    return own_[k];
  }

  // Makes every missing piece; Of may be used after it.
  void MakeAll() {
    while (makeNext(callerText_)) {
    }
    if (helper_.joinable()) helper_.join();
  }

  const PackagePiece& Of(TestAnalysis::PackageId p) const { return *by_[p]; }
  // Hands over the pieces made here and their texts, after MakeAll: moving
  // keeps every piece and text where it is, so what refers to them stays
  // valid.
  std::vector<PackagePiece> TakeMade(std::vector<textstore::Arena>& texts) {
    texts.push_back(std::move(helperText_));
    texts.push_back(std::move(callerText_));
    return std::move(own_);
  }
  size_t Size() const { return order_.size(); }
  // Whether the order is that of the test keys.
  bool KeyOrder() const { return keyOrder_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // Makes the next missing piece nobody has taken, its texts kept in
  // `text`; false when none is left.
  bool makeNext(textstore::Arena& text) {
    const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= missing_.size()) return false;
    MakePackagePiece(
        TakePackageTests(a_, missing_[k], logsFor(kinds_, logMode_), SecondsFrom::TestTime), kinds_,
        text, own_[k]);
    done_[k].store(true, std::memory_order_release);
    done_[k].notify_all();
    return true;
  }

  const TestAnalysis& a_;
  const PieceKinds kinds_;
  const SendLogMode logMode_;
  const bool keyOrder_;
  const std::vector<TestAnalysis::PackageId> order_;
  std::vector<const PackagePiece*> by_;  // by package
  std::vector<size_t> slot_;             // by place in order_: index in missing_, or kNone
  std::vector<TestAnalysis::PackageId> missing_;
  std::vector<PackagePiece> own_;  // by index in missing_
  textstore::Arena helperText_;    // of the pieces the helper thread makes
  textstore::Arena callerText_;    // of those made on the thread asking
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0};
  std::thread helper_;  // last: it uses the rest
};

// The CSV summary through the write buffer: the header, then each
// package's rows in key order: the pieces of `ps` when it has that order,
// else rows made from the analysis one by one.
Status writeStatsCSV(Writer& w, const TestAnalysis& a, SummaryPieces& ps) {
  BufferedOut out(w);
  std::string row;
  AppendCSVRecord(row, StatsHeader);
  if (auto st = out.Record(row); !st) return st;
  if (ps.KeyOrder()) {
    for (size_t i = 0; i < ps.Size(); ++i) {
      const PackagePiece& pc = ps.Get(i);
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
    std::string prefix;
    for (TestId id : sortedTestIds(a)) {
      prefix.clear();
      AppendStatsRowPrefix(prefix, a.TestPackage(id));
      row.clear();
      AppendStatsRow(row, prefix, a.TestName(id), ResultText(a.FirstResult(id)),
                     a.TestTime(id).value_or(0.0));
      if (auto st = out.Record(row); !st) return st;
    }
  }
  return out.Finish();
}

}  // namespace

// Builds documents from the packages' pieces.
class SummaryDocumentMaker {
 public:
  // The summary document of GetStatsRecord(a, ctx), from the pieces of `ps`.
  static std::unique_ptr<SummaryDocument> Make(const TestAnalysis& a, const RecordContext& ctx,
                                               SummaryPieces& ps) {
    std::vector<TestAnalysis::PackageId> pkgs = a.PackagesWithTests();
    std::sort(pkgs.begin(), pkgs.end(),
              [&a](auto x, auto y) { return a.PackageName(x) < a.PackageName(y); });
    auto d = std::make_unique<SummaryDocument>();
    size_t size = 512;
    for (TestAnalysis::PackageId p : pkgs) size += 32 + a.PackageName(p).size();
    d->b_.Reserve(size);
    for (TestAnalysis::PackageId p : pkgs) {
      d->b_.Package(a.PackageName(p));
      d->b_.TestsByRef(ps.Of(p).json);
    }
    d->pieces_ = ps.TakeMade(d->texts_);
    d->head_ = statsRecordWithoutTests(a, ctx);
    d->numTests_ = a.NumTests();
    auto parts = d->b_.FinishParts(d->head_);
    if (parts) {
      d->parts_ = std::move(*parts);
    } else {
      d->built_ = std::unexpected(parts.error());
    }
    return d;
  }
};

SummaryDocument::SummaryDocument() = default;
SummaryDocument::~SummaryDocument() = default;

Result<std::string> SummaryDocument::With(const Instant& start, const Instant& finish) const {
  data::TestStatsRecord head = head_;
  head.Start = start;
  head.Finish = finish;
  return b_.JoinedWith(head);
}

namespace {

std::optional<std::string_view> hashOf(const SummaryRequest& req) {
  if (!req.commitHash) return std::nullopt;
  return std::string_view(*req.commitHash);
}

Status writeCSVOut(const SummaryRequest& req, const TestAnalysis& a, SummaryPieces& ps) {
  auto out = outBuilder(*req.log, req.csvOutPath, "csv-out", hashOf(req));
  if (!out) return Fail(out.error());
  Status st = writeStatsCSV(out->writer(), a, ps);
  if (!st) req.log->Error("error printing stats csv", {{"err", st.error()}});
  return st;
}

Status writeJSONOut(const SummaryRequest& req, const SummaryDocument& d) {
  auto out = outBuilder(*req.log, req.jsonOutPath, "json-out", hashOf(req));
  if (!out) return Fail(out.error());
  Status st = d.Built();
  if (!st) out->MarkFailed();  // nothing was written: the file is empty
  if (st) st = out->writer().WriteParts(d.Parts());
  if (!st) req.log->Error("error encoding stats json", {{"err", st.error()}});
  return st;
}

}  // namespace

Status PrintStatsCSV(const TestAnalysis& a, Writer& w) {
  SummaryPieces ps(a, nullptr, PieceKinds::Csv, SendLogNever, csvOnlyOrder(a));
  return writeStatsCSV(w, a, ps);
}

Status maybeDoCSVOut(const SummaryRequest& req, const TestAnalysis& a) {
  SummaryPieces ps(a, nullptr, PieceKinds::Csv, SendLogNever, csvOnlyOrder(a));
  return writeCSVOut(req, a, ps);
}

Status maybeDoJSONOut(const SummaryRequest& req, const TestAnalysis& a) {
  return writeJSONOut(req, *MakeSummaryDocument(a, req.record));
}

std::unique_ptr<SummaryDocument> MakeSummaryDocument(const TestAnalysis& a,
                                                     const RecordContext& ctx) {
  SummaryPieces ps(a, nullptr, PieceKinds::Json, ctx.LogMode, {a.PackagesWithTests(), false});
  ps.MakeAll();
  return SummaryDocumentMaker::Make(a, ctx, ps);
}

std::unique_ptr<SummaryDocument> doSummaryFiles(const SummaryRequest& req, const TestAnalysis& a,
                                                const SummaryPrep* prep, KeepDocument keep) {
  const bool wantCSV = !req.csvOutPath.empty();
  const bool wantJSON = !req.jsonOutPath.empty() || keep == KeepDocument::Yes;
  std::optional<PieceKinds> kinds = PieceKindsFor(wantCSV, wantJSON);
  if (!kinds) return nullptr;
  // The pieces still missing are made while the CSV summary is written;
  // the JSON file is opened only after that.
  SummaryPieces ps(a, prep, *kinds, req.record.LogMode, pieceOrder(a));
  if (wantCSV) (void)writeCSVOut(req, a, ps);
  if (!wantJSON) return nullptr;
  ps.MakeAll();
  std::unique_ptr<SummaryDocument> doc = SummaryDocumentMaker::Make(a, req.record, ps);
  if (!req.jsonOutPath.empty()) (void)writeJSONOut(req, *doc);
  return doc;
}

}  // namespace plumet
