// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/data/record.h"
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

// The summary document of one analysis: the JSON form of GetStatsRecord,
// built once for the JSON file and the upload.
class SummaryDocument {
 public:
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
  friend std::unique_ptr<SummaryDocument> MakeSummaryDocument(const TestAnalysis&,
                                                              const RecordContext&);
  data::SummaryDocumentBuilder b_;
  data::TestStatsRecord head_;  // the record without its tests
  std::vector<std::string_view> parts_;
  Status built_;
  size_t numTests_ = 0;
};

// The summary document of `a`: GetStatsRecord(a, ctx) written as the format
// asks, without building the record.
std::unique_ptr<SummaryDocument> MakeSummaryDocument(const TestAnalysis& a,
                                                     const RecordContext& ctx);

// Writes the CSV summary of `a` to req.csvOutPath; logs its own failure.
Status maybeDoCSVOut(const SummaryRequest& req, const TestAnalysis& a);
// Writes the summary document `doc` to req.jsonOutPath; logs its own failure.
Status maybeDoJSONOut(const SummaryRequest& req, const SummaryDocument& doc);
// The same with the document of `a` made for it.
Status maybeDoJSONOut(const SummaryRequest& req, const TestAnalysis& a);

// The header row of the CSV summary.
inline constexpr std::array<std::string_view, 4> StatsHeader{"TestPackage", "TestName", "Result",
                                                             "Seconds"};

// The CSV summary: header, then one row per test in byte order of the test
// key, through a 4,096-byte write buffer: whole buffers are written, and a
// row that finds the buffer empty and does not fit goes out in a write of
// its own. After a failed write nothing more is written.
Status PrintStatsCSV(const TestAnalysis& a, Writer& w);

}  // namespace plumet
