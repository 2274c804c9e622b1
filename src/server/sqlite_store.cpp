// SPDX-License-Identifier: MIT
#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/store_shared.h"

namespace plumet::server {

namespace {

// Opens the SQLite database and answers the store's project, token, run and test-name calls. Reads
// go through withReader on a pooled read-only connection, while inserts and updates hold writeMu_
// and use the single writer_. In both cases a statement is prepared, its parameters are bound in
// order, and its rows are copied into plain structs before the connection is let go. Open has to
// succeed before anything is written, as it is what connects writer_. A lookup that finds nothing
// succeeds with an empty value, so an error means that the database call itself failed.
RunRow readRun(const SqliteQuery& q) {
  RunRow r;
  // Columns are read by position, so kRunColumns, which Run selects, must keep this order; a
  // column added in the middle would shift every later field.
  r.id = q.Int(0);
  r.projectId = q.Int(1);
  r.branch = q.Text(2);
  r.commit = q.Text(3);
  r.clean = q.Int(4) != 0;
  r.dirty = q.Int(5) != 0;
  // A time takes two columns, microseconds and zone offset in seconds. Rounding is downward, so -1
  // microsecond becomes second -1 with 999999000 nanoseconds.
  r.start = FromUnixMicros(q.Int(6), static_cast<int32_t>(q.Int(7)));
  r.finish = FromUnixMicros(q.Int(8), static_cast<int32_t>(q.Int(9)));
  r.uploadedUs = q.Int(10);
  r.pass = q.Int(11);
  r.fail = q.Int(12);
  r.skip = q.Int(13);
  r.other = q.Int(14);
  r.tagsJSON = q.Text(15);
  r.backtest = q.Int(16) != 0;
  return r;
}

// Expects id, project_id, hash, label, created_us, revoked, the select list that TokensByLookup
// and Tokens both use; change all three together.
TokenRow readToken(const SqliteQuery& q) {
  TokenRow t;
  t.id = q.Int(0);
  t.projectId = q.Int(1);
  t.hash = q.Text(2);
  t.label = q.Text(3);
  t.createdUs = q.Int(4);
  t.revoked = q.Int(5) != 0;
  return t;
}

Result<std::vector<TokenRow>> readTokens(SqliteQuery& q) {
  std::vector<TokenRow> out;
  for (;;) {
    auto r = q.Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    out.push_back(readToken(q));
  }
  return out;
}

// Expects test id, package name, test name. The texts are copied because SQLite keeps a column's
// text only until the next step.
Result<std::vector<TestRow>> allTests(SqliteQuery& q) {
  std::vector<TestRow> out;
  for (;;) {
    auto r = q.Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out.push_back({q.Int(0), std::string(q.Text(1)), std::string(q.Text(2))});
  }
}

// Steps once, so it suits only queries that match at most one row; a further row would go
// unnoticed.
Result<std::optional<TestRow>> oneTest(SqliteQuery& q) {
  auto r = q.Step();
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<TestRow>();
  return std::optional<TestRow>(TestRow{q.Int(0), std::string(q.Text(1)), std::string(q.Text(2))});
}

}  // namespace

// Appends without clearing `out`, and after a failed step the ids gathered so far stay in it.
Status CollectIds(SqliteQuery& q, std::vector<int64_t>& out) {
  for (;;) {
    auto r = q.Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
    out.push_back(q.Int(0));
  }
}

Status SqliteStore::Open() {
  // A new database gets incremental auto-vacuum before its first table, so
  // that pruning can hand pages back without a full VACUUM.
  if (auto s = writer_.Open(path_, false); !s) return s;
  // Must come before the switch to WAL, which writes the header of a new database and so settles
  // its vacuum mode.
  if (auto s = writer_.ExecScript("PRAGMA auto_vacuum=INCREMENTAL;"); !s) return s;
  auto mode = writer_.Query("PRAGMA journal_mode=WAL;");
  if (!mode) return Fail(mode.error());
  if (auto r = mode->Step(); !r) return Fail(r.error());
  return {};
}

// Reads a real table, so it also fails while schema_version does not exist. A count always gives
// one row, so only the step's error matters.
Status SqliteStore::Ping() {
  return withReader([](SqliteConn& c) -> Status {
    auto q = c.Query("SELECT count(*) FROM schema_version;");
    if (!q) return Fail(q.error());
    auto r = q->Step();
    if (!r) return Fail(r.error());
    return {};
  });
}

Result<int64_t> SqliteStore::AddProject(std::string_view name) {
  // Held until the id is read: the last insert id belongs to the connection, and another thread's
  // insert would replace it.
  std::lock_guard lock(writeMu_);
  auto q = writer_.Query("INSERT INTO projects(name, created_us) VALUES (?, ?);");
  if (!q) return Fail(q.error());
  q->Bind(name).Bind(NowMicros());
  auto r = q->Step();
  if (!r) {
    // The code describes the latest call on this connection, so it is read before writer_ is used
    // again.
    if (sqlite3_errcode(writer_.handle()) == SQLITE_CONSTRAINT) {
      return Fail(ErrorKind::generic, fmt::format("project {} exists", name));
    }
    return Fail(r.error());
  }
  return writer_.LastInsertId();
}

Result<std::vector<ProjectRow>> SqliteStore::Projects() {
  return withReader([&](SqliteConn& c) -> Result<std::vector<ProjectRow>> {
    auto q = c.Query(ProjectsSQL('?', false).c_str());
    if (!q) return Fail(q.error());
    std::vector<ProjectRow> out;
    for (;;) {
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      out.push_back({q->Int(0), std::string(q->Text(1)), q->Int(2), q->Int(3), q->Int(4)});
    }
    return out;
  });
}

Result<std::optional<ProjectRow>> SqliteStore::FindProject(std::string_view name) {
  return withReader([&](SqliteConn& c) -> Result<std::optional<ProjectRow>> {
    auto q = c.Query(ProjectsSQL('?', true).c_str());
    if (!q) return Fail(q.error());
    q->Bind(name);
    auto r = q->Step();
    if (!r) return Fail(r.error());
    if (!*r) return std::optional<ProjectRow>();
    return std::optional<ProjectRow>(
        ProjectRow{q->Int(0), std::string(q->Text(1)), q->Int(2), q->Int(3), q->Int(4)});
  });
}

Result<int64_t> SqliteStore::AddToken(int64_t projectId, std::string_view hash,
                                      std::string_view label) {
  // Also ensures that the lookup prefix cut below has its full 8 bytes.
  if (hash.size() != 32) return Fail(ErrorKind::generic, "token hash must be 32 bytes");
  std::lock_guard lock(writeMu_);
  auto q = writer_.Query(
      "INSERT INTO tokens(project_id, lookup, hash, label, created_us) VALUES (?, ?, ?, ?, ?);");
  if (!q) return Fail(q.error());
  // Bytes 0 to 7 of the hash go into lookup and all 32 into hash. Both are bound as blobs, and
  // SQLite never finds a blob equal to a text, so TokensByLookup has to bind a blob as well.
  q->Bind(projectId).BindBlob(hash.substr(0, 8)).BindBlob(hash).Bind(label).Bind(NowMicros());
  if (auto s = q->Exec(); !s) return Fail(s.error());
  return writer_.LastInsertId();
}

// Different hashes can share a prefix, hence a list. A whole 32-byte hash may be passed, as only
// its first 8 bytes are used.
Result<std::vector<TokenRow>> SqliteStore::TokensByLookup(std::string_view lookup) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<TokenRow>> {
    auto q = c.Query(
        "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
        "WHERE lookup = ? AND revoked = 0;");
    if (!q) return Fail(q.error());
    q->BindBlob(lookup.substr(0, 8));
    return readTokens(*q);
  });
}

// Unlike TokensByLookup, this includes revoked tokens.
Result<std::vector<TokenRow>> SqliteStore::Tokens(int64_t projectId) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<TokenRow>> {
    auto q = c.Query(
        "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
        "WHERE project_id = ? ORDER BY id;");
    if (!q) return Fail(q.error());
    q->Bind(projectId);
    return readTokens(*q);
  });
}

Result<bool> SqliteStore::RevokeToken(int64_t tokenId) {
  std::lock_guard lock(writeMu_);
  auto q = writer_.Query("UPDATE tokens SET revoked = 1 WHERE id = ?;");
  if (!q) return Fail(q.error());
  if (auto s = q->Bind(tokenId).Exec(); !s) return Fail(s.error());
  // SQLite counts the rows an UPDATE matches even if their values stay the same, so revoking a
  // token twice returns true both times.
  return writer_.Changes() > 0;
}

Result<std::vector<RunRow>> SqliteStore::Runs(int64_t projectId, const RunQuery& rq) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<RunRow>> {
    // One statement per filter shape, so each keeps its own plan.
    auto q = c.Query(RunsSQL('?', rq.branch.has_value(), rq.commit.has_value()).c_str());
    if (!q) return Fail(q.error());
    q->Bind(projectId).Bind(rq.beforeStartUs).Bind(static_cast<int64_t>(rq.limit));
    // Two values carry the three states of the filter: unset binds 0 and 1, true binds 1 and 1,
    // false binds 0 and 0.
    q->Bind(int64_t{rq.backtest.value_or(false)}).Bind(int64_t{rq.backtest.value_or(true)});
    // The optional parameters come last, in the order of the flags given to RunsSQL. With both
    // set, branch is the sixth and commit the seventh; with commit alone, commit is the sixth.
    if (rq.branch) q->Bind(*rq.branch);
    if (rq.commit) q->Bind(*rq.commit);
    std::vector<RunRow> out;
    for (;;) {
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      out.push_back(readRun(*q));
    }
    return out;
  });
}

Result<std::optional<RunRow>> SqliteStore::Run(int64_t runId) {
  return withReader([&](SqliteConn& c) -> Result<std::optional<RunRow>> {
    // Built once, on the first call, and then shared by all threads.
    static const std::string sql = fmt::format("SELECT {} FROM runs WHERE id = ?;", kRunColumns);
    auto q = c.Query(sql.c_str());
    if (!q) return Fail(q.error());
    q->Bind(runId);
    auto r = q->Step();
    if (!r) return Fail(r.error());
    if (!*r) return std::optional<RunRow>();
    return std::optional<RunRow>(readRun(*q));
  });
}

// Names are taken from the runs themselves, so a branch disappears from the list with its last
// run.
Result<std::vector<std::string>> SqliteStore::Branches(int64_t projectId) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<std::string>> {
    auto q = c.Query("SELECT DISTINCT branch FROM runs WHERE project_id = ? ORDER BY branch;");
    if (!q) return Fail(q.error());
    q->Bind(projectId);
    std::vector<std::string> out;
    for (;;) {
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      out.emplace_back(q->Text(0));
    }
    return out;
  });
}

// The order is left to SQLite, and a package without tests gives no row.
Result<std::vector<TestRow>> SqliteStore::Tests(int64_t projectId) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<TestRow>> {
    auto q = c.Query(
        "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
        "WHERE p.project_id = ?;");
    if (!q) return Fail(q.error());
    q->Bind(projectId);
    return allTests(*q);
  });
}

Result<std::vector<TestRow>> SqliteStore::PackageTests(int64_t projectId,
                                                       std::string_view package) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<TestRow>> {
    auto q = c.Query(PackageTestsSQL('?').c_str());
    if (!q) return Fail(q.error());
    q->Bind(projectId).Bind(package);
    return allTests(*q);
  });
}

// Package names are unique in a project and test names in a package, so at most one row matches,
// as oneTest needs.
Result<std::optional<TestRow>> SqliteStore::FindTest(int64_t projectId, std::string_view package,
                                                     std::string_view name) {
  return withReader([&](SqliteConn& c) -> Result<std::optional<TestRow>> {
    auto q = c.Query(
        "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
        "WHERE p.project_id = ? AND p.name = ? AND t.name = ?;");
    if (!q) return Fail(q.error());
    q->Bind(projectId).Bind(package).Bind(name);
    return oneTest(*q);
  });
}

// The project is part of the condition, so the id of another project's test gives an empty value.
Result<std::optional<TestRow>> SqliteStore::TestById(int64_t projectId, int64_t testId) {
  return withReader([&](SqliteConn& c) -> Result<std::optional<TestRow>> {
    auto q = c.Query(
        "SELECT t.id, p.name, t.name FROM tests t JOIN packages p ON p.id = t.package_id "
        "WHERE t.project_id = ? AND t.id = ?;");
    if (!q) return Fail(q.error());
    q->Bind(projectId).Bind(testId);
    return oneTest(*q);
  });
}

// The store is handed out only once it is open; the caller still has to run Migrate.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto store = std::make_unique<SqliteStore>(path);
  if (auto s = store->Open(); !s) return Fail(s.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace plumet::server
