// SPDX-License-Identifier: MIT
#include "server/store_shared.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

namespace plumet::server {

// Turns a document's tests into sorted rows and packed chunks, and builds the SQL text that both
// storage backends run. PackageNames::Start adds a package's rows with test id 0 and Known fills
// in the ids; SortIngestRows then orders the rows and drops duplicates, and CountResults and
// PackRows read what is left. The SQL functions are apart from that path: each formats its text on
// first use, through once, and returns the same string from then on.
void PackageNames::Start(const IngestPackage& p, std::vector<IngestRow>& rows) {
  names_.clear();
  // Holds a view of the test's name and its index in p.tests, so the package must outlive the
  // calls of Known.
  for (const IngestTest& t : p.tests) names_.emplace_back(t.name, names_.size());
  // By name, then document order: of equal names the first stays.
  std::stable_sort(names_.begin(), names_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names_.erase(std::unique(names_.begin(), names_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               names_.end());
  rows_ = &rows;
  // An index and not a pointer, because `rows` may reallocate when later packages add theirs.
  base_ = rows.size();
  next_ = 0;
  for (const auto& [name, at] : names_) rows.push_back({0, &p.tests[at]});
}

bool PackageNames::Known(std::string_view name, int64_t id) {
  while (next_ < names_.size() && names_[next_].first < name) ++next_;
  // Both sides rise in byte order, so next_ only moves forward. With names A and C, Known("B", 7)
  // passes A, matches nothing and returns true; Known("C", 9) sets the id, passes C and returns
  // false.
  if (next_ < names_.size() && names_[next_].first == name) (*rows_)[base_ + next_++].testId = id;
  return next_ < names_.size();
}

// Needs the ids filled in first: rows still at test id 0 count as one test, and only the first of
// them would stay.
void SortIngestRows(std::vector<IngestRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const IngestRow& a, const IngestRow& b) {
    return a.testId < b.testId || (a.testId == b.testId && a.test < b.test);
  });
  rows.erase(
      std::unique(rows.begin(), rows.end(),
                  [](const IngestRow& a, const IngestRow& b) { return a.testId == b.testId; }),
      rows.end());
}

ResultCounts CountResults(const std::vector<IngestRow>& rows) {
  ResultCounts c;
  // The mask keeps the index inside the four counters.
  for (const IngestRow& r : rows) ++c.n[static_cast<int>(r.test->result) & 3];
  return c;
}

std::vector<PackedChunk> PackRows(const std::vector<IngestRow>& rows) {
  ResultPacker packer;
  for (const IngestRow& r : rows) packer.Add(r.testId, r.test->result, r.test->elapsedUs);
  return packer.Finish();
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (n == 0 || s.size() <= n) return s;
  // s[end] is the first byte left out; while it is a continuation byte the cut falls inside a
  // sequence. For "a" and a two-byte letter with n = 2, end steps back to 1 and "a" is left.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

const char* const kRunColumns =
    "id, project_id, branch, commit_hash, clean, dirty, start_us, start_off, finish_us, "
    "finish_off, uploaded_us, n_pass, n_fail, n_skip, n_other, tags, backtest";

namespace {

// Texts made once and kept for the life of the process: the SQLite
// connections keep their prepared statements by the text's address.
template <typename Key, typename Make>
const std::string& once(const Key& key, Make&& make) {
  static std::mutex mu;
  // Each caller's lambda is a type of its own and so gets its own map: the same mark as key in two
  // functions does not collide. Map nodes do not move, so returned references stay valid as
  // entries are added.
  static std::map<Key, std::string> made;
  std::lock_guard lock(mu);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, make()).first;
  return it->second;
}

}  // namespace

const std::string& ProjectsSQL(char mark, bool byName) {
  return once(std::pair{mark, byName}, [&] {
    return fmt::format(
        "SELECT p.id, p.name, p.created_us, "
        "(SELECT count(*) FROM runs r WHERE r.project_id = p.id), "
        "(SELECT coalesce(max(start_us), 0) FROM runs r WHERE r.project_id = p.id) "
        "FROM projects p {};",
        byName ? fmt::format("WHERE p.name = {}1", mark) : "ORDER BY p.name");
  });
}

const std::string& RunsSQL(char mark, bool byBranch, bool byCommit) {
  return once(std::tuple{mark, byBranch, byCommit}, [&] {
    // Both kinds of run, backtests only or live runs only: parameters 4 and 5.
    std::string filter = fmt::format(" AND backtest IN ({}4, {}5)", mark, mark);
    // The next free number: with both filters the branch is 6 and the commit 7, with the commit
    // alone the commit is 6.
    int n = 6;
    if (byBranch) filter += fmt::format(" AND branch = {}{}", mark, n++);
    if (byCommit) filter += fmt::format(" AND commit_hash = {}{}", mark, n++);
    return fmt::format(
        "SELECT {} FROM runs WHERE project_id = {}1 AND start_us < {}2{} "
        "ORDER BY start_us DESC, id DESC LIMIT {}3;",
        kRunColumns, mark, mark, filter, mark);
  });
}

const std::string& PackageTestsSQL(char mark) {
  return once(mark, [&] {
    return fmt::format(
        "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
        "WHERE p.project_id = {0}1 AND p.name = {0}2;",
        mark);
  });
}

const std::string& ChunksInRangeSQL(char mark) {
  return once(mark, [&] {
    // With chunks starting at 1, 100 and 200, ids 150 to 250 read from 100 on, since that chunk
    // may reach past 150. If no chunk starts early enough, the bound is the first id itself.
    const bool pg = mark == '$';
    const std::string run = pg ? std::string("r.id") : fmt::format("{}1", mark);
    // The start of the last chunk at or before the first id: one backward
    // step along the key.
    const std::string lower = fmt::format(
        "coalesce((SELECT first_test FROM result_chunks WHERE run_id = {1} AND first_test <= {0}2 "
        "ORDER BY first_test DESC LIMIT 1), {0}2)",
        mark, run);
    if (pg) {
      return fmt::format(
          "SELECT r.id, c.first_test, c.data FROM unnest({0}1::bigint[]) AS r(id) "
          "CROSS JOIN LATERAL (SELECT {1} AS lo) b "
          "JOIN result_chunks c ON c.run_id = r.id AND c.first_test BETWEEN b.lo AND {0}3;",
          mark, lower);
    }
    return fmt::format(
        "SELECT first_test, data FROM result_chunks WHERE run_id = {0}1 "
        "AND first_test BETWEEN {1} AND {0}3;",
        mark, lower);
  });
}

const std::string& InsertRunSQL(char mark) {
  return once(mark, [&] {
    std::string values;
    // Must give as many placeholders as the statement below names columns.
    for (int i = 1; i <= 18; ++i) values += fmt::format("{}{}{}", i > 1 ? ", " : "", mark, i);
    return fmt::format(
        "INSERT INTO runs(project_id, token_id, digest, branch, commit_hash, clean, dirty, "
        "start_us, start_off, finish_us, finish_off, uploaded_us, n_pass, n_fail, n_skip, "
        "n_other, tags, backtest) VALUES ({}){};",
        values, mark == '$' ? " RETURNING id" : "");
  });
}

int64_t NowMicros() {
  return ToUnixMicros(Now());
}

}  // namespace plumet::server
