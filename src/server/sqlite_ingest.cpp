// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "server/sqlite_store.h"
#include "server/store_shared.h"

namespace plumet::server {

// Stores one document as a run, with its results and logs, in a single write transaction. Ingest
// takes the writer's mutex and hands over to ingestLocked, which first looks for a run with the
// same token and digest and, if there is one, returns its id. Otherwise resolveTests gives each
// row a test id, adding packages and tests the database doesn't know. The run row goes in before
// the chunks and logs because both carry its id. The helpers use the shared writer connection, so
// they must run under that mutex.
Result<IngestOutcome> SqliteStore::Ingest(int64_t projectId, int64_t tokenId,
                                          const IngestDoc& doc) {
  std::lock_guard lock(writeMu_);
  return inWriteTx([&] { return ingestLocked(projectId, tokenId, doc); });
}

// Gives the package's id and whether it was added just now; resolveTests uses the flag to skip the
// search for known tests, which a new package can't have.
Result<std::pair<int64_t, bool>> SqliteStore::packageId(int64_t projectId, std::string_view name) {
  {
    auto q = writer_.Query("SELECT id FROM packages WHERE project_id = ? AND name = ?;");
    if (!q) return Fail(q.error());
    q->Bind(projectId).Bind(name);
    auto r = q->Step();
    if (!r) return Fail(r.error());
    if (*r) return std::pair{q->Int(0), false};
  }
  auto ins = writer_.Query("INSERT INTO packages(project_id, name) VALUES (?, ?);");
  if (!ins) return Fail(ins.error());
  if (auto s = ins->Bind(projectId).Bind(name).Exec(); !s) return Fail(s.error());
  return std::pair{writer_.LastInsertId(), true};
}

Status SqliteStore::resolveTests(int64_t projectId, const IngestDoc& doc,
                                 std::vector<IngestRow>& rows) {
  // Per package: the package's known names, which the (package_id, name)
  // index gives in byte order, matched with the document's; names left over
  // are added.
  PackageNames names;
  for (const IngestPackage& p : doc.packages) {
    auto pkg = packageId(projectId, p.name);
    if (!pkg) return Fail(pkg.error());
    const auto [pkgId, fresh] = *pkg;
    // Rows of earlier packages come before base: if the first package gave 3 rows, the second
    // starts at index 3. The rows must stay in this order until all ids are set, so the sort comes
    // later.
    const size_t base = rows.size();
    names.Start(p, rows);
    if (!fresh && rows.size() > base) {
      auto q = writer_.Query("SELECT id, name FROM tests WHERE package_id = ? ORDER BY name;");
      if (!q) return Fail(q.error());
      q->Bind(pkgId);
      for (;;) {
        auto r = q->Step();
        if (!r) return Fail(r.error());
        // The end of the rows is tested first, since columns can be read only while there is a
        // row.
        if (!*r || !names.Known(q->Text(1), q->Int(0))) break;
      }
    }
    for (size_t i = base; i < rows.size(); ++i) {
      // 0 means no id yet; SQLite hands out row ids from 1, so no stored test has it.
      if (rows[i].testId != 0) continue;
      auto ins = writer_.Query("INSERT INTO tests(project_id, package_id, name) VALUES (?, ?, ?);");
      if (!ins) return Fail(ins.error());
      if (auto s = ins->Bind(projectId).Bind(pkgId).Bind(rows[i].test->name).Exec(); !s) {
        return Fail(s.error());
      }
      rows[i].testId = writer_.LastInsertId();
    }
  }
  return {};
}

Result<IngestOutcome> SqliteStore::ingestLocked(int64_t projectId, int64_t tokenId,
                                                const IngestDoc& doc) {
  {
    auto q = writer_.Query("SELECT id FROM runs WHERE token_id = ? AND digest = ?;");
    if (!q) return Fail(q.error());
    q->Bind(tokenId).BindBlob(doc.digest);
    auto r = q->Step();
    if (!r) return Fail(r.error());
    if (*r) return IngestOutcome{q->Int(0), true};
  }

  std::vector<IngestRow> rows;
  size_t total = 0;
  for (const IngestPackage& p : doc.packages) total += p.tests.size();
  rows.reserve(total);
  if (auto s = resolveTests(projectId, doc, rows); !s) return Fail(s.error());
  SortIngestRows(rows);

  const ResultCounts n = CountResults(rows);
  int64_t runId;
  {
    auto q = writer_.Query(InsertRunSQL('?').c_str());
    if (!q) return Fail(q.error());
    // Parameters bind by position, so this order must match the columns in InsertRunSQL; two
    // swapped integers would be stored without an error.
    q->Bind(projectId)
        .Bind(tokenId)
        .BindBlob(doc.digest)
        .Bind(doc.branch)
        .Bind(doc.commit)
        .Bind(int64_t{doc.gitClean})
        .Bind(int64_t{doc.gitDirty})
        .Bind(ToUnixMicros(doc.start))
        .Bind(int64_t{doc.start.offsetSec})
        .Bind(ToUnixMicros(doc.finish))
        .Bind(int64_t{doc.finish.offsetSec})
        .Bind(NowMicros())
        .Bind(n.n[0])
        .Bind(n.n[1])
        .Bind(n.n[2])
        .Bind(n.n[3])
        .Bind(doc.tagsJSON)
        .Bind(int64_t{doc.backtest});
    if (auto s = q->Exec(); !s) return Fail(s.error());
    runId = writer_.LastInsertId();
  }
  {
    auto q = writer_.Query("INSERT INTO result_chunks(run_id, first_test, data) VALUES (?, ?, ?);");
    if (!q) return Fail(q.error());
    for (const PackedChunk& ch : PackRows(rows)) {
      q->Bind(runId).Bind(ch.firstTest).BindBlob(ch.data);
      auto s = q->Step();
      if (!s) return Fail(s.error());
      // Three binds leave the next position at 4; without the reset the next chunk would bind past
      // the last parameter.
      q->Reset();
    }
  }
  {
    auto q = writer_.Query("INSERT INTO logs(run_id, test_id, body) VALUES (?, ?, ?);");
    if (!q) return Fail(q.error());
    for (const IngestRow& r : rows) {
      // An empty log takes no row; SqliteStore::Log gives an empty string for a missing row, so
      // readers see no difference.
      if (r.test->log.empty()) continue;
      q->Bind(runId).Bind(r.testId).Bind(CutUTF8(r.test->log, doc.logBytesLimit));
      auto s = q->Step();
      if (!s) return Fail(s.error());
      q->Reset();
    }
  }
  return IngestOutcome{runId, false};
}

}  // namespace plumet::server
