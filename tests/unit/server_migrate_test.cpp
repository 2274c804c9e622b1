// SPDX-License-Identifier: MIT
// A database of schema version 1 (a row per result) is brought to the
// packed results at start, on both backends, with every result kept.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/document.h"
#include "server/store.h"
#include "support/server_pg_cluster.h"
#include "support/testutil.h"

namespace plumet::server {
namespace {

using Exec = std::function<void(const std::string& sql)>;
using Opener = std::function<std::unique_ptr<Store>()>;

// Stores two runs, rebuilds the database in its version 1 form from the results read back,
// migrates it again and expects the same results. checkMigration holds that sequence for both
// backends; each test supplies a way to open the store, a way to run plain SQL and the statements
// that differ. This function makes a document of 700 tests whose results and times depend on
// `seed`. The seed is also the day of the month after a fixed 0, so it must be from 1 to 9.
std::string docOf(int seed) {
  std::string tests;
  for (int i = 0; i < 700; ++i) {
    if (i > 0) tests += ',';
    static const char* kResults[] = {"pass", "fail", "skip", ""};
    // The same test differs between runs, so rows swapped between them would show: Test0 is "fail"
    // with 0.001 seconds for seed 1 and "skip" with 0.002 for seed 2.
    tests += fmt::format(R"({{"name":"Test{}","result":"{}","elapsed":{}}})", i,
                         kResults[(i + seed) % 4], 0.001 * ((i * 31 + seed) % 5000));
  }
  return fmt::format(
      R"({{"packages":{{"m/a":{{"tests":[{}]}}}},"git_commit_hash":"c{}","git_branch":"main",)"
      R"("tags":null,"start":"2024-01-0{}T00:00:00Z","finish":"2024-01-0{}T00:00:01Z"}})",
      tests, seed, seed, seed);
}

std::vector<ResultRow> allResults(Store& st, const std::vector<int64_t>& runs) {
  std::vector<ResultRow> out;
  EXPECT_TRUE(st.ForEachResult(runs, [&](const ResultRow& r) { out.push_back(r); }));
  // Sorting by run and then test makes the order in which the store visits results irrelevant, so
  // two lists can be compared index by index.
  std::sort(out.begin(), out.end(), [](const ResultRow& a, const ResultRow& b) {
    return std::tie(a.runId, a.testId) < std::tie(b.runId, b.testId);
  });
  return out;
}

// Stores two runs, turns the database back into version 1 with `exec`
// (the same results as rows, in no order), migrates again and compares.
void checkMigration(const Opener& open, const Exec& exec, const char* rowsTable,
                    const char* extraDrops) {
  std::vector<int64_t> runs;
  std::vector<ResultRow> want;
  {
    // The block ends the first store's life before `exec` changes the tables over a connection of
    // its own.
    std::unique_ptr<Store> st = open();
    ASSERT_TRUE(st->Migrate());
    const int64_t p = *st->AddProject("p");
    const int64_t t = *st->AddToken(p, Sha256("s"), "");
    for (int seed = 1; seed <= 2; ++seed) {
      auto doc = ParseSummaryDocument(docOf(seed));
      ASSERT_TRUE(doc);
      auto r = st->Ingest(p, t, doc->doc);
      ASSERT_TRUE(r);
      runs.push_back(r->runId);
    }
    want = allResults(*st, runs);
    // Two runs of 700 tests. Without this check, two empty lists would compare as equal later on.
    ASSERT_EQ(want.size(), 1400u);
  }
  // Despite its name, `rowsTable` is a complete CREATE TABLE statement, and it has to run before
  // the rows are inserted.
  exec(rowsTable);
  std::string rows;
  for (size_t i = 0; i < want.size(); ++i) {
    // The positions start 0, 617, 1234, 451, where the last is 1851 less 1400. The migration
    // therefore meets the rows of both runs mixed together.
    const ResultRow& r = want[(i * 617) % want.size()];  // 617 is prime to 1400: every row once
    rows += fmt::format("{}({}, {}, {}, {})", rows.empty() ? "" : ",", r.runId, r.testId,
                        static_cast<int>(r.result), r.elapsedUs);
  }
  // The columns are named because the two backends declare result and elapsed_us in a different
  // order.
  exec("INSERT INTO results(run_id, test_id, result, elapsed_us) VALUES " + rows + ";");
  // Removes the chunk table, the listed indexes and the later version rows, so that Migrate finds
  // version 1 and has to do the conversion again. `extraDrops` is pasted between statements, so it
  // must be empty or end with a semicolon.
  exec(std::string(
           "DROP TABLE result_chunks; DROP INDEX runs_by_commit; DROP INDEX runs_by_branch;") +
       extraDrops + "DELETE FROM schema_version WHERE version > 1;");

  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st->Migrate());
  const std::vector<ResultRow> got = allResults(*st, runs);
  // The loop indexes `want` by the size of `got`, so unequal sizes have to end the test here.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].runId, want[i].runId) << i;
    EXPECT_EQ(got[i].testId, want[i].testId) << i;
    EXPECT_EQ(got[i].result, want[i].result) << i;
    EXPECT_EQ(got[i].elapsedUs, want[i].elapsedUs) << i;
  }
  // Reads one test through the other query as well. Both documents name the same tests, so there
  // is one result per run, and the second must belong to the run with the highest id, which is
  // where the sorted list ends.
  const ResultRow& last = want.back();
  auto one = st->TestResults(last.testId, runs);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[1].elapsedUs, last.elapsedUs);
  EXPECT_TRUE(st->Ping());
}

TEST(ServerMigrate, SqliteRowsBecomeChunks) {
  plumet::testing::TempDir dir;
  const std::string path = dir.Path("results.db");
  // Each call opens and closes its own connection, so none is left open when the store is opened
  // again. sqlite3_exec runs all statements in the string, and sqlite3_free accepts the null left
  // in `err` on success.
  auto exec = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << "\n" << sql.substr(0, 200);
    sqlite3_free(err);
    sqlite3_close(db);
  };
  checkMigration([&] { return std::move(*OpenSqliteStore(path)); }, exec,
                 "CREATE TABLE results(run_id INTEGER NOT NULL, test_id INTEGER NOT NULL, "
                 "result INTEGER NOT NULL, elapsed_us INTEGER NOT NULL, "
                 "PRIMARY KEY(run_id, test_id)) WITHOUT ROWID;",
                 "");
}

TEST(ServerMigrate, PostgresRowsBecomeChunks) {
  auto cluster = plumet::testing::PgCluster::Shared();
  if (!cluster) {
    // An installed server that does not start is a failure, whereas a machine without one skips
    // the test. FAIL returns, so the skip is not reached after it.
    if (plumet::testing::PgCluster::Installed()) FAIL() << cluster.error().message();
    GTEST_SKIP() << cluster.error().message();
  }
  // The test gets a database of its own, so the dropped tables and indexes do not disturb other
  // users of the shared cluster.
  auto uri = (*cluster)->NewDatabase();
  ASSERT_TRUE(uri) << uri.error().message();
  auto exec = [&](const std::string& sql) {
    PGconn* c = PQconnectdb(uri->c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    // PQexec stops at the first failing statement and returns that error, otherwise the last
    // result, so one check covers the whole string. None of the statements returns rows, hence
    // COMMAND_OK.
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r) << "\n"
                                                   << sql.substr(0, 200);
    PQclear(r);
    PQfinish(c);
  };
  // This backend needs one more index dropped, tests_by_project, to get back to version 1.
  checkMigration([&] { return std::move(*OpenPostgresStore(*uri)); }, exec,
                 "CREATE TABLE results(run_id BIGINT NOT NULL, test_id BIGINT NOT NULL, "
                 "elapsed_us BIGINT NOT NULL, result SMALLINT NOT NULL, "
                 "PRIMARY KEY(run_id, test_id));",
                 "DROP INDEX tests_by_project;");
}

}  // namespace
}  // namespace plumet::server
