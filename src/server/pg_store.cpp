// SPDX-License-Identifier: MIT
#include "server/pg_store.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/store_shared.h"

namespace plumet::server {

namespace {

// Runs the PostgreSQL statements for projects, tokens, runs and test names and turns their rows
// into the store's structs. A query method hands withConn a lambda, which gets a pooled
// connection, binds its parameters in the order of the $n marks, and either passes the error on
// through Fail or reads the rows before the connection goes back. The helpers at the top read
// columns by position, so a SELECT list and its reader must change together. OpenPostgresStore
// builds the store and proves that it can connect before handing it out.
RunRow readRun(const PgResult& q, int i) {
  RunRow r;
  r.id = q.Int(i, 0);
  r.projectId = q.Int(i, 1);
  r.branch = q.Bytes(i, 2);
  r.commit = q.Bytes(i, 3);
  r.clean = q.Bool(i, 4);
  r.dirty = q.Bool(i, 5);
  // A time takes two columns: microseconds since the Unix epoch, then the 32-bit number
  // FromUnixMicros wants with them (ProjectsHTML passes 0 there for UTC). A column added before
  // these shifts the numbers of those after it.
  r.start = FromUnixMicros(q.Int(i, 6), static_cast<int32_t>(q.Int(i, 7)));
  r.finish = FromUnixMicros(q.Int(i, 8), static_cast<int32_t>(q.Int(i, 9)));
  r.uploadedUs = q.Int(i, 10);
  r.pass = q.Int(i, 11);
  r.fail = q.Int(i, 12);
  r.skip = q.Int(i, 13);
  r.other = q.Int(i, 14);
  r.tagsJSON = q.Bytes(i, 15);
  r.backtest = q.Bool(i, 16);
  return r;
}

// Expects id, project_id, hash, label, created_us and revoked, in that order, from both token
// queries. Hash and label become strings of their own, so the rows may outlive the PgResult.
std::vector<TokenRow> readTokens(const PgResult& q) {
  std::vector<TokenRow> out;
  for (int i = 0; i < q.Rows(); ++i) {
    out.push_back({q.Int(i, 0), q.Int(i, 1), std::string(q.Bytes(i, 2)), std::string(q.Bytes(i, 3)),
                   q.Int(i, 4), q.Bool(i, 5)});
  }
  return out;
}

std::vector<TestRow> allTests(const PgResult& q) {
  std::vector<TestRow> out;
  out.reserve(static_cast<size_t>(q.Rows()));
  for (int i = 0; i < q.Rows(); ++i) {
    out.push_back({q.Int(i, 0), std::string(q.Bytes(i, 1)), std::string(q.Bytes(i, 2))});
  }
  return out;
}

std::optional<TestRow> oneTest(const PgResult& q) {
  // No row is a normal answer here, not an error. With several rows the first would be taken.
  if (q.Rows() == 0) return std::nullopt;
  return TestRow{q.Int(0, 0), std::string(q.Bytes(0, 1)), std::string(q.Bytes(0, 2))};
}

ProjectRow project(const PgResult& q, int i) {
  return {q.Int(i, 0), std::string(q.Bytes(i, 1)), q.Int(i, 2), q.Int(i, 3), q.Int(i, 4)};
}

// Applies the next migration inside the open transaction; false when the

}  // namespace

// Outside the anonymous namespace because the header declares it for other files. The ids keep the
// order of the rows.
std::vector<int64_t> PgIds(const PgResult& q) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(q.Rows()));
  for (int i = 0; i < q.Rows(); ++i) out.push_back(q.Int(i, 0));
  return out;
}

// The pool starts empty, so this first statement makes withConn connect. A sound connection then
// stays idle in the pool for the next call.
Status PgStore::Open() {
  return withConn([](PgConn& c) { return c.ExecScript("SELECT 1;"); });
}

// An idle connection may have died since its last use; a round trip to the database shows that,
// where looking at the pool would not.
Status PgStore::Ping() {
  return withConn([](PgConn& c) { return c.ExecScript("SELECT 1;"); });
}

Result<int64_t> PgStore::AddProject(std::string_view name) {
  return withConn([&](PgConn& c) -> Result<int64_t> {
    auto q = c.Exec("INSERT INTO projects(name, created_us) VALUES ($1, $2) RETURNING id;",
                    PgParams().Bytes(name).Int(NowMicros()));
    if (!q) {
      // 23505 is PostgreSQL's code for a unique violation. Letting the insert fail, rather than
      // looking for the name first, leaves no gap in which two callers could both find it free.
      if (c.LastState() == "23505") {
        return Fail(ErrorKind::generic, fmt::format("project {} exists", name));
      }
      return Fail(q.error());
    }
    return q->Int(0, 0);
  });
}

Result<std::vector<ProjectRow>> PgStore::Projects() {
  return withConn([&](PgConn& c) -> Result<std::vector<ProjectRow>> {
    auto q = c.Exec(ProjectsSQL('$', false).c_str());
    if (!q) return Fail(q.error());
    std::vector<ProjectRow> out;
    for (int i = 0; i < q->Rows(); ++i) out.push_back(project(*q, i));
    return out;
  });
}

Result<std::optional<ProjectRow>> PgStore::FindProject(std::string_view name) {
  return withConn([&](PgConn& c) -> Result<std::optional<ProjectRow>> {
    // With `true` the statement filters by name, hence the one parameter that Projects does not
    // bind.
    auto q = c.Exec(ProjectsSQL('$', true).c_str(), PgParams().Bytes(name));
    if (!q) return Fail(q.error());
    if (q->Rows() == 0) return std::optional<ProjectRow>();
    return std::optional<ProjectRow>(project(*q, 0));
  });
}

Result<int64_t> PgStore::AddToken(int64_t projectId, std::string_view hash,
                                  std::string_view label) {
  if (hash.size() != 32) return Fail(ErrorKind::generic, "token hash must be 32 bytes");
  return withConn([&](PgConn& c) -> Result<int64_t> {
    auto q = c.Exec(
        "INSERT INTO tokens(project_id, lookup, hash, label, created_us) "
        "VALUES ($1, $2, $3, $4, $5) RETURNING id;",
        PgParams()
            .Int(projectId)
            .Bytes(hash.substr(0, 8))
            .Bytes(hash)
            .Bytes(label)
            .Int(NowMicros()));
    if (!q) return Fail(q.error());
    return q->Int(0, 0);
  });
}

// Returns candidates, not a match: two hashes may share their first 8 bytes, so the caller still
// has to compare the full hash. A longer argument is cut to 8 bytes, so a whole hash works as
// well.
Result<std::vector<TokenRow>> PgStore::TokensByLookup(std::string_view lookup) {
  return withConn([&](PgConn& c) -> Result<std::vector<TokenRow>> {
    auto q = c.Exec(
        "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
        "WHERE lookup = $1 AND NOT revoked;",
        PgParams().Bytes(lookup.substr(0, 8)));
    if (!q) return Fail(q.error());
    return readTokens(*q);
  });
}

Result<std::vector<TokenRow>> PgStore::Tokens(int64_t projectId) {
  return withConn([&](PgConn& c) -> Result<std::vector<TokenRow>> {
    auto q = c.Exec(
        "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
        "WHERE project_id = $1 ORDER BY id;",
        PgParams().Int(projectId));
    if (!q) return Fail(q.error());
    return readTokens(*q);
  });
}

// The row stays, so Tokens still lists it as revoked. False means that no token has this id;
// revoking the same token twice gives true both times.
Result<bool> PgStore::RevokeToken(int64_t tokenId) {
  return withConn([&](PgConn& c) -> Result<bool> {
    auto q = c.Exec("UPDATE tokens SET revoked = true WHERE id = $1;", PgParams().Int(tokenId));
    if (!q) return Fail(q.error());
    return q->Affected() > 0;
  });
}

Result<std::vector<RunRow>> PgStore::Runs(int64_t projectId, const RunQuery& rq) {
  return withConn([&](PgConn& c) -> Result<std::vector<RunRow>> {
    // One statement per filter shape, so each keeps its own plan.
    const std::string& sql = RunsSQL('$', rq.branch.has_value(), rq.commit.has_value());
    PgParams p;
    // PostgreSQL rejects a negative LIMIT, so -1 becomes 0 and gives no rows.
    p.Int(projectId).Int(rq.beforeStartUs).Int(std::max(rq.limit, 0));
    // Two values stand for one optional flag: nullopt binds false and true, so both kinds fit;
    // true binds true twice, and false binds false twice.
    p.Bool(rq.backtest.value_or(false)).Bool(rq.backtest.value_or(true));
    // The optional filters come last, after the five fixed parameters. With both set, the branch
    // is $6 and the commit $7; with a commit alone, the commit is $6.
    if (rq.branch) p.Bytes(*rq.branch);
    if (rq.commit) p.Bytes(*rq.commit);
    auto q = c.Exec(sql.c_str(), p);
    if (!q) return Fail(q.error());
    std::vector<RunRow> out;
    for (int i = 0; i < q->Rows(); ++i) out.push_back(readRun(*q, i));
    return out;
  });
}

Result<std::optional<RunRow>> PgStore::Run(int64_t runId) {
  return withConn([&](PgConn& c) -> Result<std::optional<RunRow>> {
    // Formatted once, on the first call, and then shared. The order of kRunColumns must stay that
    // of readRun.
    static const std::string sql = fmt::format("SELECT {} FROM runs WHERE id = $1;", kRunColumns);
    auto q = c.Exec(sql.c_str(), PgParams().Int(runId));
    if (!q) return Fail(q.error());
    if (q->Rows() == 0) return std::optional<RunRow>();
    return std::optional<RunRow>(readRun(*q, 0));
  });
}

Result<std::vector<std::string>> PgStore::Branches(int64_t projectId) {
  return withConn([&](PgConn& c) -> Result<std::vector<std::string>> {
    auto q = c.Exec("SELECT DISTINCT branch FROM runs WHERE project_id = $1 ORDER BY branch;",
                    PgParams().Int(projectId));
    if (!q) return Fail(q.error());
    std::vector<std::string> out;
    for (int i = 0; i < q->Rows(); ++i) out.emplace_back(q->Bytes(i, 0));
    return out;
  });
}

// No ORDER BY, so the rows come in whatever order the database picks; a caller that needs an order
// must sort.
Result<std::vector<TestRow>> PgStore::Tests(int64_t projectId) {
  return withConn([&](PgConn& c) -> Result<std::vector<TestRow>> {
    auto q = c.Exec(
        "SELECT t.id, p.name, t.name FROM tests t JOIN packages p ON p.id = t.package_id "
        "WHERE t.project_id = $1;",
        PgParams().Int(projectId));
    if (!q) return Fail(q.error());
    return allTests(*q);
  });
}

Result<std::vector<TestRow>> PgStore::PackageTests(int64_t projectId, std::string_view package) {
  return withConn([&](PgConn& c) -> Result<std::vector<TestRow>> {
    auto q = c.Exec(PackageTestsSQL('$').c_str(), PgParams().Int(projectId).Bytes(package));
    if (!q) return Fail(q.error());
    return allTests(*q);
  });
}

Result<std::optional<TestRow>> PgStore::FindTest(int64_t projectId, std::string_view package,
                                                 std::string_view name) {
  return withConn([&](PgConn& c) -> Result<std::optional<TestRow>> {
    auto q = c.Exec(
        "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
        "WHERE p.project_id = $1 AND p.name = $2 AND t.name = $3;",
        PgParams().Int(projectId).Bytes(package).Bytes(name));
    if (!q) return Fail(q.error());
    return oneTest(*q);
  });
}

// The project is part of the condition, so the id of another project's test gives nullopt rather
// than that test.
Result<std::optional<TestRow>> PgStore::TestById(int64_t projectId, int64_t testId) {
  return withConn([&](PgConn& c) -> Result<std::optional<TestRow>> {
    auto q = c.Exec(
        "SELECT t.id, p.name, t.name FROM tests t JOIN packages p ON p.id = t.package_id "
        "WHERE t.project_id = $1 AND t.id = $2;",
        PgParams().Int(projectId).Int(testId));
    if (!q) return Fail(q.error());
    return oneTest(*q);
  });
}

// Migrate is not called here, so the schema is left as it is found. When Open fails, the store is
// destroyed on return and the caller gets just the error.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo) {
  auto store = std::make_unique<PgStore>(conninfo);
  if (auto s = store->Open(); !s) return Fail(s.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace plumet::server
