// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/pg_store.h"
#include "server/store_shared.h"

namespace plumet::server {

namespace {

// Packages are matched a group at a time, of at least this many tests.
constexpr size_t kGroupTests = 20000;

}  // namespace

// Everything ingestTx writes goes through one transaction on one connection, so a run is stored
// together with its packages, tests, chunks and logs or not at all. Ids reserved by newIds are the
// exception: a rollback does not give them back, which leaves gaps in the numbering.
Result<IngestOutcome> PgStore::Ingest(int64_t projectId, int64_t tokenId, const IngestDoc& doc) {
  return withConn(
      [&](PgConn& c) { return inTx(c, [&] { return ingestTx(c, projectId, tokenId, doc); }); });
}

Result<std::vector<int64_t>> PgStore::newIds(PgConn& c, const char* table, size_t n) {
  if (n == 0) return std::vector<int64_t>();
  // A sequence hands out values outside any transaction, so the block is
  // reserved at once; reservations take turns under a session lock,
  // released right after, so that no two blocks overlap.
  if (auto l = c.Exec("SELECT pg_advisory_lock($1);", PgParams().Int(kIdLock)); !l) {
    return Fail(l.error());
  }
  // Moves the sequence to the last id of the block and returns that id. With 100 handed out last
  // and n = 3, nextval gives 101 and setval stores and returns 103.
  auto q = c.Exec(
      "SELECT setval(pg_get_serial_sequence($1, 'id'), "
      "nextval(pg_get_serial_sequence($1, 'id')) + $2 - 1);",
      PgParams().Text(table).Int(static_cast<int64_t>(n)));
  // Unlocks even when the query above failed, because a session lock outlives the transaction.
  // Inside a transaction that has already failed this statement fails as well, and the connection
  // is then discarded.
  auto u = c.Exec("SELECT pg_advisory_unlock($1);", PgParams().Int(kIdLock));
  // A connection that may still hold the lock is never used again.
  if (!u) c.Discard();
  if (!q) return Fail(q.error());
  if (!u) return Fail(u.error());
  const int64_t last = q->Int(0, 0);
  std::vector<int64_t> out(n);
  // Counts back from the last id, so the block comes out ascending: last = 103 and n = 3 give 101,
  // 102, 103.
  for (size_t i = 0; i < n; ++i) out[i] = last - static_cast<int64_t>(n - 1 - i);
  return out;
}

Result<IngestOutcome> PgStore::ingestTx(PgConn& c, int64_t projectId, int64_t tokenId,
                                        const IngestDoc& doc) {
  // Uploads to one project take turns from here to the commit.
  if (auto q = c.Exec("SELECT pg_advisory_xact_lock($1);", PgParams().Int(projectId)); !q) {
    return Fail(q.error());
  }
  {
    // A document this token has already uploaded is answered with the id of its stored run and
    // true, and nothing is written.
    auto q = c.Exec("SELECT id FROM runs WHERE token_id = $1 AND digest = $2;",
                    PgParams().Int(tokenId).Bytes(doc.digest));
    if (!q) return Fail(q.error());
    if (q->Rows() > 0) return IngestOutcome{q->Int(0, 0), true};
  }

  // Package ids: the project's known ones, then the new ones in one COPY.
  std::unordered_map<std::string_view, int64_t> pkgIds;
  // The keys of pkgIds are views into this answer or into doc, so the answer has to stay alive as
  // long as the map is used.
  auto pkgRows =
      c.Exec("SELECT id, name FROM packages WHERE project_id = $1;", PgParams().Int(projectId));
  if (!pkgRows) return Fail(pkgRows.error());
  for (int i = 0; i < pkgRows->Rows(); ++i)
    pkgIds.emplace(pkgRows->Bytes(i, 1), pkgRows->Int(i, 0));
  std::vector<const IngestPackage*> newPkgs;
  for (const IngestPackage& p : doc.packages) {
    if (!pkgIds.contains(p.name)) newPkgs.push_back(&p);
  }
  if (!newPkgs.empty()) {
    auto fresh = newIds(c, "packages", newPkgs.size());
    if (!fresh) return Fail(fresh.error());
    PgCopyRows rows;
    for (size_t i = 0; i < newPkgs.size(); ++i) {
      // The field count and the order of the values must match the column list of the COPY below,
      // since the binary form carries no column names.
      rows.Row(3);
      rows.Int((*fresh)[i]);
      rows.Int(projectId);
      rows.Bytes(newPkgs[i]->name);
      pkgIds.emplace(newPkgs[i]->name, (*fresh)[i]);
    }
    if (auto s = c.CopyIn("COPY packages(id, project_id, name) FROM STDIN (FORMAT binary);",
                          rows.Finish());
        !s) {
      return Fail(s.error());
    }
  }

  // Test ids, a group of packages at a time so that no answer grows with
  // the document: the group's known tests in (package, name) order are
  // matched with the document's names, then the new names go in one COPY.
  std::vector<IngestRow> rows;
  size_t total = 0;
  for (const IngestPackage& p : doc.packages) total += p.tests.size();
  rows.reserve(total);
  PackageNames names;
  for (size_t from = 0; from < doc.packages.size();) {
    size_t to = from, tests = 0;
    std::vector<int64_t> group;
    // A package is never split between groups, so a group can exceed the minimum: packages of
    // 15000, 4000, 3000 and 500 tests make one group of 22000 and one of 500.
    while (to < doc.packages.size() && (tests < kGroupTests || to == from)) {
      tests += doc.packages[to].tests.size();
      group.push_back(pkgIds.at(doc.packages[to++].name));
    }
    auto known = c.Exec(
        "SELECT package_id, id, name FROM tests WHERE package_id = ANY($1) "
        "ORDER BY package_id, name;",
        PgParams().Ints(group));
    if (!known) return Fail(known.error());
    // Where each package's rows begin in the answer.
    std::vector<std::pair<int64_t, int>> starts;
    // The answer is ordered by package id, so a change of id marks a new package, and starts ends
    // up sorted for the binary search below. Packages without stored tests get no entry.
    for (int i = 0; i < known->Rows(); ++i) {
      if (i == 0 || known->Int(i, 0) != known->Int(i - 1, 0))
        starts.emplace_back(known->Int(i, 0), i);
    }
    const size_t groupBase = rows.size();
    std::vector<int64_t> newPkg;  // package of each new row, from groupBase on
    for (size_t k = from; k < to; ++k) {
      const int64_t pkg = group[k - from];
      const size_t base = rows.size();
      names.Start(doc.packages[k], rows);
      // Row indexes are never negative, so {pkg, 0} sorts at or before the package's own entry.
      // For a package without one the search lands on another package or the end, hence the check
      // that follows.
      auto it = std::lower_bound(starts.begin(), starts.end(), std::pair<int64_t, int>{pkg, 0});
      if (it != starts.end() && it->first == pkg) {
        // Feeds the stored names in order, and stops at the package's last row or as soon as the
        // matcher returns false.
        for (int i = it->second; i < known->Rows() && known->Int(i, 0) == pkg; ++i) {
          if (!names.Known(known->Bytes(i, 2), known->Int(i, 1))) break;
        }
      }
      // Keeps newPkg parallel to the group's rows: with groupBase 5, row 7 has its package in slot
      // 2. IngestRow is not asked for the package later, so this is where the COPY of new tests
      // gets it.
      newPkg.resize(rows.size() - groupBase, 0);
      for (size_t i = base; i < rows.size(); ++i) newPkg[i - groupBase] = pkg;
    }
    size_t fresh = 0;
    // A test id of 0 marks a row whose name matched no stored test. The count must equal the
    // number of rows the loop below fills, as that loop takes one id from the block for each.
    for (size_t i = groupBase; i < rows.size(); ++i) fresh += rows[i].testId == 0 ? 1 : 0;
    if (fresh > 0) {
      auto ids = newIds(c, "tests", fresh);
      if (!ids) return Fail(ids.error());
      PgCopyRows copy;
      size_t next = 0;
      for (size_t i = groupBase; i < rows.size(); ++i) {
        if (rows[i].testId != 0) continue;
        // Set in the row as well as in the COPY, because the result chunks and the logs refer to
        // the test by this id.
        rows[i].testId = (*ids)[next++];
        copy.Row(4);
        copy.Int(rows[i].testId);
        copy.Int(projectId);
        copy.Int(newPkg[i - groupBase]);
        copy.Bytes(rows[i].test->name);
      }
      if (auto s =
              c.CopyIn("COPY tests(id, project_id, package_id, name) FROM STDIN (FORMAT binary);",
                       copy.Finish());
          !s) {
        return Fail(s.error());
      }
    }
    from = to;
  }
  // Has to wait until every group has its ids. Counting, packing and the logs below all use the
  // rows in the order this leaves.
  SortIngestRows(rows);

  const ResultCounts n = CountResults(rows);
  int64_t runId;
  {
    // The values are bound by position, $1 for the project to $18 for the backtest flag, so their
    // order here must follow the statement that InsertRunSQL builds. It returns the new run's id
    // as its single value.
    auto q = c.Exec(InsertRunSQL('$').c_str(), PgParams()
                                                   .Int(projectId)
                                                   .Int(tokenId)
                                                   .Bytes(doc.digest)
                                                   .Bytes(doc.branch)
                                                   .Bytes(doc.commit)
                                                   .Bool(doc.gitClean)
                                                   .Bool(doc.gitDirty)
                                                   .Int(ToUnixMicros(doc.start))
                                                   .Int(doc.start.offsetSec)
                                                   .Int(ToUnixMicros(doc.finish))
                                                   .Int(doc.finish.offsetSec)
                                                   .Int(NowMicros())
                                                   .Int(n.n[0])
                                                   .Int(n.n[1])
                                                   .Int(n.n[2])
                                                   .Int(n.n[3])
                                                   .Bytes(doc.tagsJSON)
                                                   .Bool(doc.backtest));
    if (!q) return Fail(q.error());
    runId = q->Int(0, 0);
  }
  if (!rows.empty()) {
    PgCopyRows copy;
    for (const PackedChunk& ch : PackRows(rows)) {
      copy.Row(3);
      copy.Int(runId);
      copy.Int(ch.firstTest);
      copy.Bytes(ch.data);
    }
    if (auto s =
            c.CopyIn("COPY result_chunks(run_id, first_test, data) FROM STDIN (FORMAT binary);",
                     copy.Finish());
        !s) {
      return Fail(s.error());
    }
  }
  PgCopyRows logs;
  bool anyLog = false;
  for (const IngestRow& r : rows) {
    // Tests without output get no row, which PgStore::Log later reads as an empty log.
    if (r.test->log.empty()) continue;
    anyLog = true;
    logs.Row(3);
    logs.Int(runId);
    logs.Int(r.testId);
    logs.Bytes(CutUTF8(r.test->log, doc.logBytesLimit));
  }
  if (anyLog) {
    if (auto s =
            c.CopyIn("COPY logs(run_id, test_id, body) FROM STDIN (FORMAT binary);", logs.Finish());
        !s) {
      return Fail(s.error());
    }
  }
  return IngestOutcome{runId, false};
}

}  // namespace plumet::server
