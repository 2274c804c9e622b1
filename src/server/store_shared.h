// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/result_pack.h"
#include "server/store.h"

// What the two storage backends share while ingesting and reading: the
// rows of one document, their order and tallies, and the packing.
namespace plumet::server {

// One result of a document, its test named by id.
struct IngestRow {
  int64_t testId = 0;
  const IngestTest* test = nullptr;
};

// Matches one package's tests of a document with the package's known tests.
// Start adds a row (test id 0) for each distinct name of the package, the
// first of its tests in the document; Known, called with the known tests in
// byte order of their names, fills in the ids of the names it has.
class PackageNames {
 public:
  void Start(const IngestPackage& p, std::vector<IngestRow>& rows);
  // False once every name of the package is behind `name`: no later known
  // test can match.
  bool Known(std::string_view name, int64_t id);

 private:
  std::vector<std::pair<std::string_view, size_t>> names_;  // name, index in the package
  std::vector<IngestRow>* rows_ = nullptr;
  size_t base_ = 0;  // the package's first row
  size_t next_ = 0;  // the first name not yet passed
};

// Sorts `rows` by test id; of rows with the same test id the first in the
// document stays (`test` pointers rise in document order within a package).
void SortIngestRows(std::vector<IngestRow>& rows);

// The results per code (pass, fail, skip, none) of sorted rows.
struct ResultCounts {
  int64_t n[4] = {0, 0, 0, 0};
};
ResultCounts CountResults(const std::vector<IngestRow>& rows);

// The packed chunks of sorted rows.
std::vector<PackedChunk> PackRows(const std::vector<IngestRow>& rows);

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence; 0: no limit.
std::string_view CutUTF8(std::string_view s, size_t n);

// SQL both backends run, with numbered parameters written `mark`N: ?N for
// SQLite, $N for PostgreSQL. Each text is made once per process.
//
// The columns of a run, in RunRow order (SQLite and PostgreSQL read them alike).
extern const char* const kRunColumns;
// A project's row with its run count and latest start: every project by
// name, or (`byName`) the one named by parameter 1.
const std::string& ProjectsSQL(char mark, bool byName);
// A project's runs, newest first; parameters: 1 project, 2 start bound,
// 3 limit, 4 and 5 the kinds of run kept (backtest 0 or 1: both false, both
// true or one of each), then the branch and the commit that the filter has.
const std::string& RunsSQL(char mark, bool byBranch, bool byCommit);
// The tests of one package; parameters: 1 project, 2 package name.
const std::string& PackageTestsSQL(char mark);
// Per run, the chunks that can hold results of test ids from parameter 2 to
// parameter 3: the last chunk to start at or before the first id, and those
// that start after it up to the last. For SQLite parameter 1 is the run; for
// PostgreSQL it is an array of runs, and the run comes as the first column.
const std::string& ChunksInRangeSQL(char mark);
// Adds a run; parameters in the order of the runs table's columns, from
// project_id to backtest (18).
const std::string& InsertRunSQL(char mark);

// The clock, in the store's microseconds.
int64_t NowMicros();

}  // namespace plumet::server
