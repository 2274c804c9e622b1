// SPDX-License-Identifier: MIT
#include "summary/outputs.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "summary/data/record.h"
#include "summary/out_builder.h"
#include "summary/stats.h"

namespace plumet {

namespace {

// A 4,096-byte write buffer. The first failed write-out sticks: every later
// write reports it and nothing more reaches the writer, so a file ends at the
// last buffer written in full. A write larger than the free space while the
// buffer is empty goes straight through.
class BufferedWriter {
 public:
  explicit BufferedWriter(Writer& w) : w_(w) {}

  Status Write(std::string_view data) {
    while (data.size() > kSize - n_ && !err_) {
      if (n_ == 0) {
        if (auto st = w_.Write(data); !st) err_ = st.error();
        return result();
      }
      size_t k = kSize - n_;
      std::copy_n(data.data(), k, buf_ + n_);
      n_ += k;
      data.remove_prefix(k);
      flush();
    }
    if (err_) return result();
    std::copy_n(data.data(), data.size(), buf_ + n_);
    n_ += data.size();
    return {};
  }

  Status Flush() {
    flush();
    return result();
  }

 private:
  static constexpr size_t kSize = 4096;

  void flush() {
    if (err_ || n_ == 0) return;
    if (auto st = w_.Write(std::string_view(buf_, n_)); !st) {
      err_ = st.error();
      return;
    }
    n_ = 0;
  }
  Status result() const {
    if (err_) return Fail(*err_);
    return {};
  }

  Writer& w_;
  char buf_[kSize];
  size_t n_ = 0;
  std::optional<Error> err_;
};

bool fieldNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  // A plain loop: find_first_of searches the four bytes once per byte.
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Printable ASCII is never a space; only the rest needs decoding.
  const auto c0 = static_cast<unsigned char>(f[0]);
  if (c0 > ' ' && c0 < 0x80) return false;
  return StartsWithUnicodeSpace(f);
}

// One CSV record with a line feed, quoted where needed.
void appendCSVRecord(std::string& out, std::span<const std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    if (!fieldNeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// The summary document of GetStatsRecord(a), written straight from the
// analysis: building the record first costs a string per test and a map.
Status appendSummaryDocument(std::string& out, const TestAnalysis& a) {
  // Test ids by package, in id order within each; the map orders the
  // packages as the record's map does (byte order).
  std::map<std::string_view, std::vector<TestId>> byPkg;
  std::string_view lastPkg;
  std::vector<TestId>* ids = nullptr;
  // A test's entry without its output is under 96 bytes beyond its quoted
  // name; room for that avoids regrowing (and copying) the document.
  size_t estimate = 512;
  for (TestId id = 0; id < a.NumTests(); ++id) {
    estimate += 96 + a.TestName(id).size();
    std::string_view p = a.TestPackage(id);
    if (ids == nullptr || p != lastPkg) {
      ids = &byPkg[p];
      lastPkg = p;
    }
    ids->push_back(id);
  }
  data::SummaryDocumentBuilder b;
  for (const auto& [pkg, tests] : byPkg) estimate += 32 + pkg.size();
  b.Reserve(estimate);
  for (const auto& [pkg, tests] : byPkg) {
    b.Package(pkg);
    for (TestId id : tests) {
      std::string_view result = a.TestResult(id);
      b.Test(a.TestName(id), result, a.TestTime(id).value_or(0.0), statsTestLog(a, id, result));
    }
  }
  return b.Finish(out, statsRecordWithoutTests(a));
}

}  // namespace

Status PrintStatsCSV(const TestAnalysis& a, Writer& w) {
  BufferedWriter bw(w);
  std::string rec;
  appendCSVRecord(rec, StatsHeader);
  if (auto st = bw.Write(rec); !st) return st;
  for (TestId id : sortedTestIds(a)) {
    // Fixed with three decimals, rounded as printf's "%0.3f" rounds (both
    // give the exact decimal value, ties to even), and cut at 63 bytes as
    // the column has always been.
    char secs[400];
    auto end = std::to_chars(secs, secs + sizeof secs, a.TestTime(id).value_or(0.0),
                             std::chars_format::fixed, 3);
    const size_t secsLen = std::min<size_t>(static_cast<size_t>(end.ptr - secs), 63);
    rec.clear();
    const std::string_view row[] = {a.TestPackage(id), a.TestName(id), a.TestResult(id),
                                    std::string_view(secs, secsLen)};
    appendCSVRecord(rec, row);
    if (auto st = bw.Write(rec); !st) return st;
  }
  (void)bw.Flush();  // a failure of the last write-out is not reported
  return {};
}

Status maybeDoCSVOut(const testOb& ob, const TestAnalysis& a) {
  auto out = outBuilder(ob, *ob.logger, ob.csvOutPath, "csv-out");
  if (!out) return Fail(out.error());
  Status st = PrintStatsCSV(a, *out->writer);
  if (!st) ob.logger->Error("error printing stats csv", {{"err", st.error()}});
  out->close();
  return st;
}

Status maybeDoJSONOut(const testOb& ob, const TestAnalysis& a) {
  auto out = outBuilder(ob, *ob.logger, ob.jsonOutPath, "json-out");
  if (!out) return Fail(out.error());
  std::string doc;
  Status st = appendSummaryDocument(doc, a);
  if (st) st = out->writer->Write(doc);
  if (!st) ob.logger->Error("error encoding stats json", {{"err", st.error()}});
  out->close();
  return st;
}

}  // namespace plumet
