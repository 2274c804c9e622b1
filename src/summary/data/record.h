// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

// The summary record of one run and its JSON form, the summary document read
// by the results server. Plain data: nothing here refers to an analysis.
namespace plumet::data {

// One test's result: its name, "pass"/"fail"/"skip" or empty, its span in
// seconds and its collected output (empty when not carried).
struct TestStat {
  std::string Name;
  std::string Result;
  double Elapsed = 0;
  std::string Log;

  // Drops the collected output.
  void StripLog();
};

// The tests of one package; never empty once the package is in a record.
struct TestPackageStat {
  std::vector<TestStat> Tests;

  // Drops the collected output of every test.
  void StripLogs();
};

// The summary record: tests by package path, the git state, the tags (absent
// unless the run facts were asked for) and the span of the run.
struct TestStatsRecord {
  std::map<std::string, TestPackageStat> Packages;
  bool GitClean = false;
  bool GitDirty = false;
  std::string GitCommitHash;
  std::string GitBranch;
  std::optional<std::map<std::string, std::string>> Tags;
  Instant Start;
  Instant Finish;

  // The number of tests over all packages.
  int64_t CountTests() const;
  // Drops the collected output of every test.
  void StripLogs();
};

// Appends the summary document of `r` (one compact JSON object and a line
// feed) to `out`. Fails, appending nothing, when an instant's year lies
// outside 0..9999.
Status AppendSummaryDocument(std::string& out, const TestStatsRecord& r);

// Builds the same document from tests held elsewhere, without a record of
// them: Package() for each package in ascending byte order (none empty),
// Test() for each of its tests in order, then Finish() with a record whose
// Packages are ignored and whose other fields complete the document.
class SummaryDocumentBuilder {
 public:
  // Room for `bytes` of document, to spare regrowing a large one.
  void Reserve(size_t bytes) { doc_.reserve(bytes); }
  void Package(std::string_view name);
  void Test(std::string_view name, std::string_view result, double elapsed, std::string_view log);
  // Appends the document to `out` as AppendSummaryDocument does, and fails
  // the same way.
  Status Finish(std::string& out, const TestStatsRecord& rest);
  // Ends the document as Finish does, and returns it in parts, in order.
  // The parts refer to the builder, which must not change while they are
  // in use.
  Result<std::vector<std::string_view>> FinishParts(const TestStatsRecord& rest);
  // After FinishParts: the whole document again, joined, with the fields of
  // `rest` in place of those it was finished with; fails as Finish does.
  Result<std::string> JoinedWith(const TestStatsRecord& rest) const;

 private:
  Status appendTail(std::string& doc, const TestStatsRecord& r) const;
  std::string doc_ = "{\"packages\":{";
  size_t bodyEnd_ = std::string::npos;  // where FinishParts began the tail
  bool inPackage_ = false;
  bool firstTest_ = true;
};

}  // namespace plumet::data
