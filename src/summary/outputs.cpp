// SPDX-License-Identifier: MIT
#include "summary/outputs.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/quote.h"
#include "summary/data/record.h"
#include "summary/out_builder.h"
#include "summary/stats.h"

namespace plumet {

namespace {

// The bytes of a buffered output with the points where a 4,096-byte write
// buffer writes them out. Records are appended whole; a record that does not
// fit fills the buffer, which is written out, and the rest of it goes on; a
// rest larger than the buffer while the buffer is empty goes out in one write.
// Writing the pieces in order and stopping at the first failure leaves a file
// that ends at the last buffer written in full.
class PlannedBytes {
 public:
  std::string& Bytes() { return bytes_; }

  // Plans the record the caller appended to Bytes() from offset `start`.
  void EndRecord(size_t start) {
    size_t len = bytes_.size() - start;
    while (len > kSize - n_) {
      if (n_ == 0) {
        ends_.push_back(start + len);
        return;
      }
      const size_t k = kSize - n_;
      start += k;
      len -= k;
      ends_.push_back(start);
      n_ = 0;
    }
    n_ += len;
  }

  // Plans the final write-out of what is left in the buffer.
  void Finish() {
    if (n_ == 0) return;
    ends_.push_back(bytes_.size());
    n_ = 0;
    lastIsFlush_ = true;
  }

  // Writes the pieces in order; the first failure stops it and is returned,
  // unless it is the final write-out of the buffer's rest.
  Status WriteTo(Writer& w) const {
    size_t from = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (auto st = w.Write(std::string_view(bytes_).substr(from, ends_[i] - from)); !st) {
        if (i + 1 == ends_.size() && lastIsFlush_) return {};
        return st;
      }
      from = ends_[i];
    }
    return {};
  }

 private:
  static constexpr size_t kSize = 4096;

  std::string bytes_;
  std::vector<size_t> ends_;
  size_t n_ = 0;
  bool lastIsFlush_ = false;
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

// One CSV field, quoted where needed.
void appendCSVField(std::string& out, std::string_view f) {
  if (!fieldNeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One CSV record with a line feed.
void appendCSVRecord(std::string& out, std::span<const std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    appendCSVField(out, f);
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

// Every test's CSV row without its package field ("name,result,seconds\n"),
// in id order, which is the order the names are stored in.
struct RowTails {
  std::string bytes;
  std::vector<size_t> ends;
};

RowTails makeRowTails(const TestAnalysis& a) {
  RowTails t;
  // Room for tails of 96 bytes; pages never written cost nothing, and longer
  // ones only regrow it.
  t.bytes.reserve(a.NumTests() * 96);
  t.ends.reserve(a.NumTests());
  for (TestId id = 0; id < a.NumTests(); ++id) {
    // Fixed with three decimals, rounded as printf's "%0.3f" rounds (both
    // give the exact decimal value, ties to even), and cut at 63 bytes as
    // the column has always been.
    char secs[400];
    auto end = std::to_chars(secs, secs + sizeof secs, a.TestTime(id).value_or(0.0),
                             std::chars_format::fixed, 3);
    const size_t secsLen = std::min<size_t>(static_cast<size_t>(end.ptr - secs), 63);
    appendCSVField(t.bytes, a.TestName(id));
    t.bytes += ',';
    appendCSVField(t.bytes, a.TestResult(id));
    t.bytes += ',';
    appendCSVField(t.bytes, std::string_view(secs, secsLen));
    t.bytes += '\n';
    t.ends.push_back(t.bytes.size());
  }
  return t;
}

// The CSV summary's bytes and write-outs: the header, then each test's
// package field and row tail in the order of `ids`.
PlannedBytes assembleStatsCSV(const TestAnalysis& a, const RowTails& t,
                              const std::vector<TestId>& ids) {
  PlannedBytes out;
  std::string& bytes = out.Bytes();
  bytes.reserve(4096 + t.bytes.size() + ids.size() * 64);
  appendCSVRecord(bytes, StatsHeader);
  out.EndRecord(0);
  // Rows of one package follow each other: its field is made once.
  std::string_view lastPkg;
  std::string pkgField;
  for (TestId id : ids) {
    std::string_view pkg = a.TestPackage(id);
    if (pkgField.empty() || pkg.data() != lastPkg.data() || pkg.size() != lastPkg.size()) {
      pkgField.clear();
      appendCSVField(pkgField, pkg);
      pkgField += ',';
      lastPkg = pkg;
    }
    const size_t from = id == 0 ? 0 : t.ends[id - 1];
    const size_t start = bytes.size();
    bytes.append(pkgField);
    bytes.append(t.bytes, from, t.ends[id] - from);
    out.EndRecord(start);
  }
  out.Finish();
  return out;
}

PlannedBytes makeStatsCSV(const TestAnalysis& a) {
  return assembleStatsCSV(a, makeRowTails(a), sortedTestIds(a));
}

// The JSON summary document and how building it went.
struct JSONDoc {
  std::string doc;
  Status st;
};

JSONDoc makeStatsJSON(const TestAnalysis& a) {
  JSONDoc d;
  d.st = appendSummaryDocument(d.doc, a);
  return d;
}

Status writeCSVOut(const testOb& ob, const PlannedBytes& csv) {
  auto out = outBuilder(ob, *ob.logger, ob.csvOutPath, "csv-out");
  if (!out) return Fail(out.error());
  Status st = csv.WriteTo(*out->writer);
  if (!st) ob.logger->Error("error printing stats csv", {{"err", st.error()}});
  out->close();
  return st;
}

Status writeJSONOut(const testOb& ob, const JSONDoc& d) {
  auto out = outBuilder(ob, *ob.logger, ob.jsonOutPath, "json-out");
  if (!out) return Fail(out.error());
  Status st = d.st;
  if (st) st = out->writer->Write(d.doc);
  if (!st) ob.logger->Error("error encoding stats json", {{"err", st.error()}});
  out->close();
  return st;
}

}  // namespace

Status PrintStatsCSV(const TestAnalysis& a, Writer& w) {
  return makeStatsCSV(a).WriteTo(w);
}

Status maybeDoCSVOut(const testOb& ob, const TestAnalysis& a) {
  return writeCSVOut(ob, makeStatsCSV(a));
}

Status maybeDoJSONOut(const testOb& ob, const TestAnalysis& a) {
  return writeJSONOut(ob, makeStatsJSON(a));
}

void doSummaryFiles(const testOb& ob, const TestAnalysis& a) {
  const bool wantCSV = !ob.csvOutPath.empty();
  const bool wantJSON = !ob.jsonOutPath.empty();
  if (wantCSV && wantJSON) {
    // Everything here only reads the finished analysis. The tests are sorted
    // on a second thread while the rows are formatted; then the JSON document
    // is built on a second thread while the CSV summary is put together and
    // written. The JSON file is opened only after that. Without a thread the
    // work is done here.
    auto spawn = [](auto f) -> std::optional<std::future<decltype(f())>> {
      try {
        return std::async(std::launch::async, std::move(f));
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    };
    auto sorting = spawn([&a] { return sortedTestIds(a); });
    RowTails tails = makeRowTails(a);
    std::vector<TestId> ids = sorting ? sorting->get() : sortedTestIds(a);
    auto building = spawn([&a] { return makeStatsJSON(a); });
    (void)writeCSVOut(ob, assembleStatsCSV(a, tails, ids));
    (void)writeJSONOut(ob, building ? building->get() : makeStatsJSON(a));
    return;
  }
  if (wantCSV) (void)maybeDoCSVOut(ob, a);
  if (wantJSON) (void)maybeDoJSONOut(ob, a);
}

}  // namespace plumet
