// SPDX-License-Identifier: MIT
#include <sqlite3.h>

#include <iterator>

#include <fmt/format.h>

#include "server/result_pack.h"
#include "server/sqlite_store.h"

namespace plumet::server {

namespace {

// Version 1: the first tables, with one row per result in `results`.
constexpr const char* kSchema1 = R"(
CREATE TABLE projects(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_us INTEGER NOT NULL);
CREATE TABLE tokens(
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  lookup BLOB NOT NULL,
  hash BLOB NOT NULL,
  label TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX tokens_lookup ON tokens(lookup);
CREATE TABLE packages(
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  UNIQUE(project_id, name));
CREATE TABLE tests(
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  package_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  UNIQUE(package_id, name));
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  token_id INTEGER NOT NULL,
  digest BLOB NOT NULL,
  branch TEXT NOT NULL,
  commit_hash TEXT NOT NULL,
  clean INTEGER NOT NULL,
  dirty INTEGER NOT NULL,
  start_us INTEGER NOT NULL,
  start_off INTEGER NOT NULL,
  finish_us INTEGER NOT NULL,
  finish_off INTEGER NOT NULL,
  uploaded_us INTEGER NOT NULL,
  n_pass INTEGER NOT NULL,
  n_fail INTEGER NOT NULL,
  n_skip INTEGER NOT NULL,
  n_other INTEGER NOT NULL,
  tags TEXT NOT NULL,
  backtest INTEGER NOT NULL,
  UNIQUE(token_id, digest));
CREATE INDEX runs_by_start ON runs(project_id, start_us);
CREATE INDEX runs_by_upload ON runs(uploaded_us);
CREATE TABLE results(
  run_id INTEGER NOT NULL,
  test_id INTEGER NOT NULL,
  result INTEGER NOT NULL,
  elapsed_us INTEGER NOT NULL,
  PRIMARY KEY(run_id, test_id)) WITHOUT ROWID;
CREATE TABLE logs(
  run_id INTEGER NOT NULL,
  test_id INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(run_id, test_id));
)";

// Version 2: a run's results packed into chunks (result_pack.h) instead of
// a row each, so that a whole run reads as a few rows and a result takes
// about 4 bytes; indexes that find a project's runs by commit and branch.
constexpr const char* kSchema2 = R"(
CREATE TABLE result_chunks(
  run_id INTEGER NOT NULL,
  first_test INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(run_id, first_test)) WITHOUT ROWID;
CREATE INDEX runs_by_commit ON runs(project_id, commit_hash, start_us);
CREATE INDEX runs_by_branch ON runs(project_id, branch, start_us);
)";

// Copies the rows of `results` into chunks, run by run.
Status packResults(SqliteConn& c) {
  auto read =
      c.Query("SELECT run_id, test_id, result, elapsed_us FROM results ORDER BY run_id, test_id;");
  if (!read) return Fail(read.error());
  auto write = c.Query("INSERT INTO result_chunks(run_id, first_test, data) VALUES (?, ?, ?);");
  if (!write) return Fail(write.error());
  ResultPacker packer;
  int64_t run = 0;
  auto flush = [&]() -> Status {
    for (const PackedChunk& ch : packer.Finish()) {
      write->Bind(run).Bind(ch.firstTest).BindBlob(ch.data);
      auto s = write->Step();
      if (!s) return Fail(s.error());
      write->Reset();
    }
    return {};
  };
  for (;;) {
    auto r = read->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    if (read->Int(0) != run) {
      if (auto s = flush(); !s) return s;
      run = read->Int(0);
    }
    packer.Add(read->Int(1), static_cast<TestResult>(read->Int(2) & 3), read->Int(3));
  }
  if (auto s = flush(); !s) return s;
  read->Reset();
  return {};
}

// Version 3: the rows of version 1 go. Run as a statement of its own,
// outside any transaction: inside one, SQLite keeps a statement journal of
// every page the drop frees, in memory here (temp_store=MEMORY), the size
// of the table. Repeating it after a crash does no harm.
constexpr const char* kSchema3 = "DROP TABLE IF EXISTS results;";

// How a migration runs: inside the transaction that records its version,
// or (`alone`, for an idempotent statement) on its own before it.
enum class Alone { no, yes };

struct Migration {
  const char* sql;
  Status (*then)(SqliteConn&);  // work beyond the SQL, or nullptr
  Alone alone;
};

constexpr Migration kMigrations[] = {
    {kSchema1, nullptr, Alone::no},
    {kSchema2, packResults, Alone::no},
    {kSchema3, nullptr, Alone::yes},
};

}  // namespace

Status SqliteStore::Migrate() {
  std::lock_guard lock(writeMu_);
  if (auto s = writer_.ExecScript(
          "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);");
      !s) {
    return s;
  }
  auto q = writer_.Query("SELECT coalesce(max(version), 0) FROM schema_version;");
  if (!q) return Fail(q.error());
  auto row = q->Step();
  if (!row) return Fail(row.error());
  const int64_t have = q->Int(0);
  q->Reset();  // an open statement would keep DROP TABLE from working
  constexpr int64_t want = std::size(kMigrations);
  if (have > want) {
    return Fail(
        ErrorKind::generic,
        fmt::format("database schema version {} is newer than this server's {}", have, want));
  }
  for (int64_t v = have; v < want; ++v) {
    const Migration& m = kMigrations[v];
    if (m.alone == Alone::yes) {
      if (auto s = writer_.ExecScript(m.sql); !s) return s;
    }
    if (auto s = writer_.ExecScript("BEGIN IMMEDIATE;"); !s) return s;
    Status s = m.alone == Alone::yes ? Status() : writer_.ExecScript(m.sql);
    if (s && m.then != nullptr) s = m.then(writer_);
    if (s) {
      auto ins = writer_.Query("INSERT INTO schema_version(version) VALUES (?);");
      if (!ins) {
        s = Fail(ins.error());
      } else {
        s = ins->Bind(v + 1).Exec();
      }
    }
    if (!s) {
      (void)writer_.ExecScript("ROLLBACK;");
      return s;
    }
    if (auto c = writer_.ExecScript("COMMIT;"); !c) return c;
  }
  return {};
}

}  // namespace plumet::server
