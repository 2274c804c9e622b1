// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/data/record.h"
#include "summary/pieces.h"
#include "summary/stats.h"

namespace plumet {

// The summary files of one run and what they need besides the analysis.
struct SummaryRequest {
  Logger* log = nullptr;
  std::string csvOutPath;                 // path pattern; empty: no CSV summary
  std::string jsonOutPath;                // path pattern; empty: no JSON summary
  std::optional<std::string> commitHash;  // what "%H" stands for; none: kept as is
  RecordContext record;
};

// The summary document of one analysis, built once and used for the JSON
// file and for the upload.
class SummaryDocument {
 public:
  SummaryDocument();
  ~SummaryDocument();
  SummaryDocument(const SummaryDocument&) = delete;
  SummaryDocument& operator=(const SummaryDocument&) = delete;

  // How building it went (an instant outside the years 0..9999 fails it).
  const Status& Built() const { return built_; }
  // The document in order, in parts; valid while the document lives.
  std::span<const std::string_view> Parts() const { return parts_; }
  // The number of tests it holds.
  size_t NumTests() const { return numTests_; }
  // The whole document with its start and finish replaced by `start` and
  // `finish`; fails like building does.
  Result<std::string> With(const Instant& start, const Instant& finish) const;
  // The start and finish it was built with.
  const Instant& Start() const { return head_.Start; }
  const Instant& Finish() const { return head_.Finish; }

 private:
  friend class SummaryDocumentMaker;
  std::vector<PackagePiece> pieces_;     // those made for it; it refers to them
  std::vector<textstore::Arena> texts_;  // the texts of pieces_
  data::SummaryDocumentBuilder b_;
  data::TestStatsRecord head_;  // the record without its tests
  std::vector<std::string_view> parts_;
  Status built_;
  size_t numTests_ = 0;
};

// Writes the CSV summary of `a` to req.csvOutPath.
Status maybeDoCSVOut(const SummaryRequest& req, const TestAnalysis& a);
// Writes the JSON summary document of `a` to req.jsonOutPath.
Status maybeDoJSONOut(const SummaryRequest& req, const TestAnalysis& a);
// Whether the document is also needed after the files are written.
enum class KeepDocument { No, Yes };
// Writes the CSV summary, then the JSON summary, of those `req` asks for (as
// maybeDoCSVOut and then maybeDoJSONOut would), building the two at once.
// Each logs its own failure. `prep`, when given, watched the analysis of `a`
// for the same outputs; its valid pieces are used. Returns the summary
// document when the JSON file or `keep` asked for it; it refers to the
// pieces of `prep`, which must outlive it.
std::unique_ptr<SummaryDocument> doSummaryFiles(const SummaryRequest& req, const TestAnalysis& a,
                                                const SummaryPrep* prep = nullptr,
                                                KeepDocument keep = KeepDocument::No);
// The summary document of `a` alone, without writing any file.
std::unique_ptr<SummaryDocument> MakeSummaryDocument(const TestAnalysis& a,
                                                     const RecordContext& ctx);

// The header row of the CSV summary.
inline constexpr std::array<std::string_view, 4> StatsHeader{"TestPackage", "TestName", "Result",
                                                             "Seconds"};

// The CSV summary: header, then one row per test in byte order of the test key.
Status PrintStatsCSV(const TestAnalysis& a, Writer& w);

}  // namespace plumet
