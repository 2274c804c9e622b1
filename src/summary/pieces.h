// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "run/analysis.h"
#include "run/text_store.h"
#include "summary/send_log.h"

// The summary files package by package. Each package's CSV rows and JSON
// test entries depend on its own tests only, so they can be made as soon as
// the package is done, while the rest of the stream is still analysed.
namespace plumet {

// One package's tests as the summary files show them, taken at one moment.
// Its texts refer to the analysis.
struct PackageTests {
  std::string_view name;
  size_t nameBytes = 0;  // of all the tests' names
  struct Test {
    std::string_view name;
    Outcome result = Outcome::Running;  // its first result
    double seconds = 0;
  };
  std::vector<Test> tests;  // in id order
  // The tests' logs as the JSON document carries them, by index in `tests`;
  // only the non-empty ones, in order.
  std::vector<std::pair<uint32_t, std::string>> logs;
};

// Which summary files pieces are made for.
enum class PieceKinds : unsigned { Csv = 1, Json = 2, CsvAndJson = 3 };
inline bool HasCsv(PieceKinds k) {
  return (static_cast<unsigned>(k) & 1) != 0;
}
inline bool HasJson(PieceKinds k) {
  return (static_cast<unsigned>(k) & 2) != 0;
}
// The kinds for the files wanted; nullopt when neither is.
std::optional<PieceKinds> PieceKindsFor(bool csv, bool json);

// Where a test's seconds come from: its span so far, while the analysis
// runs, or its TestTime, after it.
enum class SecondsFrom { SpanSoFar, TestTime };

// The logs pieces of `kinds` carry: those of `mode` for JSON entries, none
// for CSV rows alone.
std::optional<SendLogMode> logsFor(PieceKinds kinds, SendLogMode mode);

// Takes package p's tests from `a`, with the logs `logs` asks for (none when
// nullopt).
PackageTests TakePackageTests(const TestAnalysis& a, TestAnalysis::PackageId p,
                              std::optional<SendLogMode> logs, SecondsFrom secs);

// A package's share of the summary files. Its texts are kept in a text arena
// of whoever made it.
struct PackagePiece {
  // The package's CSV rows in byte order of the test names. `longRows`
  // holds the [start, end) offsets of the rows longer than the CSV write
  // buffer (kCSVWriteBuffer), which reach the file in writes of their own.
  std::string_view csv;
  std::vector<std::pair<size_t, size_t>> longRows;
  // The package's test entries of the JSON document in id order,
  // comma-separated.
  std::string_view json;
};

// Makes the parts asked for, their texts kept in `text`.
void MakePackagePiece(const PackageTests& t, PieceKinds kinds, textstore::Arena& text,
                      PackagePiece& out);

// Makes the pieces of packages as the analysis reports them done, in the
// moments the analysis would otherwise wait for input. Watches one analysis.
class SummaryPrep final : public PackageObserver {
 public:
  // The JSON entries carry the logs `logMode` asks for.
  SummaryPrep(PieceKinds kinds, SendLogMode logMode) : kinds_(kinds), logMode_(logMode) {}

  void PackageDone(const TestAnalysis& a, uint32_t pkg) override;
  // Makes the piece of the package reported first that has none yet.
  bool Idle() override;

  // The piece made for package p while its stamp was `stamp`, or null.
  const PackagePiece* Piece(TestAnalysis::PackageId p, uint32_t stamp) const;

 private:
  struct Made {
    uint32_t stamp = 0;
    int times = 0;  // pieces made for the package so far
    PackagePiece piece;
  };
  const PieceKinds kinds_;
  const SendLogMode logMode_;
  const TestAnalysis* a_ = nullptr;
  textstore::Arena text_;
  std::deque<TestAnalysis::PackageId> todo_;
  std::unordered_map<TestAnalysis::PackageId, Made> made_;
};

}  // namespace plumet
