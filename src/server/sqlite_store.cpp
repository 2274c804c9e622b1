// SPDX-License-Identifier: MIT
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/sqlite_db.h"
#include "server/store.h"

namespace plumet::server {

namespace {

// Schema versions, applied in order inside one transaction each. A result
// row is (run, test, code, microseconds) in a table without rowid, keyed by
// run then test: about 20 bytes a row with no second index. A test's history
// looks its rows up by that key, one run at a time.
constexpr const char* kMigrations[] = {
    R"(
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
)",
};

constexpr const char* kRunColumns =
    "id, project_id, branch, commit_hash, clean, dirty, start_us, start_off, finish_us, "
    "finish_off, uploaded_us, n_pass, n_fail, n_skip, n_other, tags, backtest";

RunRow readRun(const SqliteQuery& q) {
  RunRow r;
  r.id = q.Int(0);
  r.projectId = q.Int(1);
  r.branch = q.Text(2);
  r.commit = q.Text(3);
  r.clean = q.Int(4) != 0;
  r.dirty = q.Int(5) != 0;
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

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (n == 0 || s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

int64_t nowMicros() {
  return ToUnixMicros(Now());
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  Status Open() {
    // A new database gets incremental auto-vacuum before its first table, so
    // that pruning can hand pages back without a full VACUUM.
    if (auto s = writer_.Open(path_, false); !s) return s;
    if (auto s = writer_.ExecScript("PRAGMA auto_vacuum=INCREMENTAL;"); !s) return s;
    auto mode = writer_.Query("PRAGMA journal_mode=WAL;");
    if (!mode) return Fail(mode.error());
    if (auto r = mode->Step(); !r) return Fail(r.error());
    return {};
  }

  Status Migrate() override {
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
    constexpr int64_t want = std::size(kMigrations);
    if (have > want) {
      return Fail(
          ErrorKind::generic,
          fmt::format("database schema version {} is newer than this server's {}", have, want));
    }
    for (int64_t v = have; v < want; ++v) {
      if (auto s = writer_.ExecScript("BEGIN IMMEDIATE;"); !s) return s;
      Status s = writer_.ExecScript(kMigrations[v]);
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

  Status Ping() override {
    return withReader([](SqliteConn& c) -> Status {
      auto q = c.Query("SELECT count(*) FROM schema_version;");
      if (!q) return Fail(q.error());
      auto r = q->Step();
      if (!r) return Fail(r.error());
      return {};
    });
  }

  Result<int64_t> AddProject(std::string_view name) override {
    std::lock_guard lock(writeMu_);
    auto q = writer_.Query("INSERT INTO projects(name, created_us) VALUES (?, ?);");
    if (!q) return Fail(q.error());
    q->Bind(name).Bind(nowMicros());
    auto r = q->Step();
    if (!r) {
      if (sqlite3_errcode(writer_.handle()) == SQLITE_CONSTRAINT) {
        return Fail(ErrorKind::generic, fmt::format("project {} exists", name));
      }
      return Fail(r.error());
    }
    return writer_.LastInsertId();
  }

  Result<std::vector<ProjectRow>> Projects() override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<ProjectRow>> {
      auto q = c.Query(
          "SELECT p.id, p.name, p.created_us, "
          "(SELECT count(*) FROM runs r WHERE r.project_id = p.id), "
          "(SELECT coalesce(max(start_us), 0) FROM runs r WHERE r.project_id = p.id) "
          "FROM projects p ORDER BY p.name;");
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

  Result<std::optional<ProjectRow>> FindProject(std::string_view name) override {
    return withReader([&](SqliteConn& c) -> Result<std::optional<ProjectRow>> {
      auto q = c.Query(
          "SELECT p.id, p.name, p.created_us, "
          "(SELECT count(*) FROM runs r WHERE r.project_id = p.id), "
          "(SELECT coalesce(max(start_us), 0) FROM runs r WHERE r.project_id = p.id) "
          "FROM projects p WHERE p.name = ?;");
      if (!q) return Fail(q.error());
      q->Bind(name);
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) return std::optional<ProjectRow>();
      return std::optional<ProjectRow>(
          ProjectRow{q->Int(0), std::string(q->Text(1)), q->Int(2), q->Int(3), q->Int(4)});
    });
  }

  Result<int64_t> AddToken(int64_t projectId, std::string_view hash,
                           std::string_view label) override {
    if (hash.size() != 32) return Fail(ErrorKind::generic, "token hash must be 32 bytes");
    std::lock_guard lock(writeMu_);
    auto q = writer_.Query(
        "INSERT INTO tokens(project_id, lookup, hash, label, created_us) VALUES (?, ?, ?, ?, ?);");
    if (!q) return Fail(q.error());
    q->Bind(projectId).BindBlob(hash.substr(0, 8)).BindBlob(hash).Bind(label).Bind(nowMicros());
    if (auto s = q->Exec(); !s) return Fail(s.error());
    return writer_.LastInsertId();
  }

  Result<std::vector<TokenRow>> TokensByLookup(std::string_view lookup) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<TokenRow>> {
      auto q = c.Query(
          "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
          "WHERE lookup = ? AND revoked = 0;");
      if (!q) return Fail(q.error());
      q->BindBlob(lookup.substr(0, 8));
      return readTokens(*q);
    });
  }

  Result<std::vector<TokenRow>> Tokens(int64_t projectId) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<TokenRow>> {
      auto q = c.Query(
          "SELECT id, project_id, hash, label, created_us, revoked FROM tokens "
          "WHERE project_id = ? ORDER BY id;");
      if (!q) return Fail(q.error());
      q->Bind(projectId);
      return readTokens(*q);
    });
  }

  Result<bool> RevokeToken(int64_t tokenId) override {
    std::lock_guard lock(writeMu_);
    auto q = writer_.Query("UPDATE tokens SET revoked = 1 WHERE id = ?;");
    if (!q) return Fail(q.error());
    if (auto s = q->Bind(tokenId).Exec(); !s) return Fail(s.error());
    return writer_.Changes() > 0;
  }

  Result<IngestOutcome> Ingest(int64_t projectId, int64_t tokenId, const IngestDoc& doc) override {
    std::lock_guard lock(writeMu_);
    if (auto s = writer_.ExecScript("BEGIN IMMEDIATE;"); !s) return Fail(s.error());
    auto out = ingestLocked(projectId, tokenId, doc);
    if (!out) {
      (void)writer_.ExecScript("ROLLBACK;");
      return out;
    }
    if (auto s = writer_.ExecScript("COMMIT;"); !s) {
      (void)writer_.ExecScript("ROLLBACK;");
      return Fail(s.error());
    }
    return out;
  }

  Result<std::vector<RunRow>> Runs(int64_t projectId, const RunQuery& rq) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<RunRow>> {
      // One statement per filter shape, so each keeps its own plan.
      static const std::string all = fmt::format(
          "SELECT {} FROM runs WHERE project_id = ? AND start_us < ? AND backtest IN (?, ?) "
          "ORDER BY start_us DESC, id DESC LIMIT ?;",
          kRunColumns);
      static const std::string byBranch = fmt::format(
          "SELECT {} FROM runs WHERE project_id = ? AND start_us < ? AND backtest IN (?, ?) "
          "AND branch = ? ORDER BY start_us DESC, id DESC LIMIT ?;",
          kRunColumns);
      static const std::string byCommit = fmt::format(
          "SELECT {} FROM runs WHERE project_id = ? AND start_us < ? AND backtest IN (?, ?) "
          "AND commit_hash = ? ORDER BY start_us DESC, id DESC LIMIT ?;",
          kRunColumns);
      static const std::string byBoth = fmt::format(
          "SELECT {} FROM runs WHERE project_id = ? AND start_us < ? AND backtest IN (?, ?) "
          "AND branch = ? AND commit_hash = ? ORDER BY start_us DESC, id DESC LIMIT ?;",
          kRunColumns);
      const std::string* sql = &all;
      if (rq.branch && rq.commit) {
        sql = &byBoth;
      } else if (rq.branch) {
        sql = &byBranch;
      } else if (rq.commit) {
        sql = &byCommit;
      }
      auto q = c.Query(sql->c_str());
      if (!q) return Fail(q.error());
      q->Bind(projectId).Bind(rq.beforeStartUs);
      // Both kinds, backtests only or live runs only.
      q->Bind(int64_t{rq.backtest.value_or(false)}).Bind(int64_t{rq.backtest.value_or(true)});
      if (rq.branch) q->Bind(*rq.branch);
      if (rq.commit) q->Bind(*rq.commit);
      q->Bind(static_cast<int64_t>(rq.limit));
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

  Result<std::optional<RunRow>> Run(int64_t runId) override {
    return withReader([&](SqliteConn& c) -> Result<std::optional<RunRow>> {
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

  Result<std::vector<std::string>> Branches(int64_t projectId) override {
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

  Result<std::vector<TestRow>> Tests(int64_t projectId) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<TestRow>> {
      auto q = c.Query(
          "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
          "WHERE p.project_id = ?;");
      if (!q) return Fail(q.error());
      q->Bind(projectId);
      std::vector<TestRow> out;
      for (;;) {
        auto r = q->Step();
        if (!r) return Fail(r.error());
        if (!*r) break;
        out.push_back({q->Int(0), std::string(q->Text(1)), std::string(q->Text(2))});
      }
      return out;
    });
  }

  Result<std::optional<TestRow>> FindTest(int64_t projectId, std::string_view package,
                                          std::string_view name) override {
    return withReader([&](SqliteConn& c) -> Result<std::optional<TestRow>> {
      auto q = c.Query(
          "SELECT t.id, p.name, t.name FROM packages p JOIN tests t ON t.package_id = p.id "
          "WHERE p.project_id = ? AND p.name = ? AND t.name = ?;");
      if (!q) return Fail(q.error());
      q->Bind(projectId).Bind(package).Bind(name);
      return oneTest(*q);
    });
  }

  Result<std::optional<TestRow>> TestById(int64_t projectId, int64_t testId) override {
    return withReader([&](SqliteConn& c) -> Result<std::optional<TestRow>> {
      auto q = c.Query(
          "SELECT t.id, p.name, t.name FROM tests t JOIN packages p ON p.id = t.package_id "
          "WHERE t.project_id = ? AND t.id = ?;");
      if (!q) return Fail(q.error());
      q->Bind(projectId).Bind(testId);
      return oneTest(*q);
    });
  }

  Status ForEachResult(std::span<const int64_t> runIds,
                       const std::function<void(const ResultRow&)>& fn) override {
    return withReader([&](SqliteConn& c) -> Status {
      for (int64_t run : runIds) {
        auto q = c.Query("SELECT test_id, result, elapsed_us FROM results WHERE run_id = ?;");
        if (!q) return Fail(q.error());
        q->Bind(run);
        for (;;) {
          auto r = q->Step();
          if (!r) return Fail(r.error());
          if (!*r) break;
          fn(ResultRow{run, q->Int(0), static_cast<TestResult>(q->Int(1) & 3), q->Int(2)});
        }
      }
      return {};
    });
  }

  Result<std::vector<ResultRow>> TestResults(int64_t testId,
                                             std::span<const int64_t> runIds) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<ResultRow>> {
      std::vector<ResultRow> out;
      for (int64_t run : runIds) {
        auto q =
            c.Query("SELECT result, elapsed_us FROM results WHERE run_id = ? AND test_id = ?;");
        if (!q) return Fail(q.error());
        q->Bind(run).Bind(testId);
        auto r = q->Step();
        if (!r) return Fail(r.error());
        if (*r) out.push_back({run, testId, static_cast<TestResult>(q->Int(0) & 3), q->Int(1)});
      }
      return out;
    });
  }

  Result<std::vector<ResultRow>> ResultsOfTests(std::span<const int64_t> testIds,
                                                std::span<const int64_t> runIds) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<ResultRow>> {
      // Key lookups, run by run: each is one seek in the results' primary key.
      std::vector<ResultRow> out;
      auto q = c.Query("SELECT result, elapsed_us FROM results WHERE run_id = ? AND test_id = ?;");
      if (!q) return Fail(q.error());
      for (int64_t run : runIds) {
        for (int64_t test : testIds) {
          q->Bind(run).Bind(test);
          auto r = q->Step();
          if (!r) return Fail(r.error());
          if (*r) out.push_back({run, test, static_cast<TestResult>(q->Int(0) & 3), q->Int(1)});
          q->Reset();
        }
      }
      return out;
    });
  }

  Result<std::string> Log(int64_t runId, int64_t testId) override {
    return withReader([&](SqliteConn& c) -> Result<std::string> {
      auto q = c.Query("SELECT body FROM logs WHERE run_id = ? AND test_id = ?;");
      if (!q) return Fail(q.error());
      q->Bind(runId).Bind(testId);
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) return std::string();
      return std::string(q->Text(0));
    });
  }

  Result<std::vector<int64_t>> TestsWithLog(int64_t runId) override {
    return withReader([&](SqliteConn& c) -> Result<std::vector<int64_t>> {
      auto q = c.Query("SELECT test_id FROM logs WHERE run_id = ? ORDER BY test_id;");
      if (!q) return Fail(q.error());
      q->Bind(runId);
      std::vector<int64_t> out;
      for (;;) {
        auto r = q->Step();
        if (!r) return Fail(r.error());
        if (!*r) break;
        out.push_back(q->Int(0));
      }
      return out;
    });
  }

  Result<PruneCount> Prune(const Retention& keep, int64_t nowUs, int batch) override {
    PruneCount count;
    std::vector<int64_t> doomed;
    // Choose first, with a reader, so the writer is held only for deleting.
    auto chosen = withReader([&](SqliteConn& c) -> Status {
      if (keep.keepDays > 0) {
        auto q = c.Query("SELECT id FROM runs WHERE uploaded_us < ? ORDER BY uploaded_us LIMIT ?;");
        if (!q) return Fail(q.error());
        q->Bind(nowUs - keep.keepDays * 86400LL * 1000000).Bind(static_cast<int64_t>(batch));
        if (auto s = collectIds(*q, doomed); !s) return s;
      }
      if (keep.keepRuns > 0 && std::ssize(doomed) < batch) {
        auto projects = c.Query("SELECT id FROM projects;");
        if (!projects) return Fail(projects.error());
        std::vector<int64_t> ids;
        if (auto s = collectIds(*projects, ids); !s) return s;
        for (int64_t p : ids) {
          auto q = c.Query(
              "SELECT id FROM runs WHERE project_id = ? ORDER BY start_us DESC, id DESC "
              "LIMIT ? OFFSET ?;");
          if (!q) return Fail(q.error());
          q->Bind(p).Bind(static_cast<int64_t>(batch - std::ssize(doomed))).Bind(keep.keepRuns);
          if (auto s = collectIds(*q, doomed); !s) return s;
          if (std::ssize(doomed) >= batch) break;
        }
      }
      return {};
    });
    if (!chosen) return Fail(chosen.error());
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());

    std::lock_guard lock(writeMu_);
    if (auto s = writer_.ExecScript("BEGIN IMMEDIATE;"); !s) return Fail(s.error());
    auto s = pruneLocked(doomed, keep, nowUs, batch, count);
    if (!s) {
      (void)writer_.ExecScript("ROLLBACK;");
      return Fail(s.error());
    }
    if (auto c = writer_.ExecScript("COMMIT;"); !c) {
      (void)writer_.ExecScript("ROLLBACK;");
      return Fail(c.error());
    }
    // Hands the freed pages back to the file system, a few at a time.
    if (count.runs > 0 || count.logs > 0)
      (void)writer_.ExecScript("PRAGMA incremental_vacuum(2048);");
    return count;
  }

 private:
  template <typename F>
  auto withReader(F&& f) -> decltype(f(std::declval<SqliteConn&>())) {
    std::unique_ptr<SqliteConn> conn;
    {
      std::lock_guard lock(poolMu_);
      if (!pool_.empty()) {
        conn = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    if (!conn) {
      conn = std::make_unique<SqliteConn>();
      if (auto s = conn->Open(path_, true); !s) return Fail(s.error());
    }
    auto out = f(*conn);
    std::lock_guard lock(poolMu_);
    if (pool_.size() < 16) pool_.push_back(std::move(conn));
    return out;
  }

  static Status collectIds(SqliteQuery& q, std::vector<int64_t>& out) {
    for (;;) {
      auto r = q.Step();
      if (!r) return Fail(r.error());
      if (!*r) return {};
      out.push_back(q.Int(0));
    }
  }

  static Result<std::vector<TokenRow>> readTokens(SqliteQuery& q) {
    std::vector<TokenRow> out;
    for (;;) {
      auto r = q.Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      out.push_back(readToken(q));
    }
    return out;
  }

  static Result<std::optional<TestRow>> oneTest(SqliteQuery& q) {
    auto r = q.Step();
    if (!r) return Fail(r.error());
    if (!*r) return std::optional<TestRow>();
    return std::optional<TestRow>(
        TestRow{q.Int(0), std::string(q.Text(1)), std::string(q.Text(2))});
  }

  Result<int64_t> packageId(int64_t projectId, std::string_view name) {
    {
      auto q = writer_.Query("SELECT id FROM packages WHERE project_id = ? AND name = ?;");
      if (!q) return Fail(q.error());
      q->Bind(projectId).Bind(name);
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (*r) return q->Int(0);
    }
    auto ins = writer_.Query("INSERT INTO packages(project_id, name) VALUES (?, ?);");
    if (!ins) return Fail(ins.error());
    if (auto s = ins->Bind(projectId).Bind(name).Exec(); !s) return Fail(s.error());
    return writer_.LastInsertId();
  }

  Result<IngestOutcome> ingestLocked(int64_t projectId, int64_t tokenId, const IngestDoc& doc) {
    {
      auto q = writer_.Query("SELECT id FROM runs WHERE token_id = ? AND digest = ?;");
      if (!q) return Fail(q.error());
      q->Bind(tokenId).BindBlob(doc.digest);
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (*r) return IngestOutcome{q->Int(0), true};
    }

    // Test ids first: names already known come from the package's own list,
    // new ones are added. A name seen twice in one package keeps its first result.
    struct Row {
      int64_t testId;
      const IngestTest* t;
    };
    std::vector<Row> rows;
    size_t total = 0;
    for (const IngestPackage& p : doc.packages) total += p.tests.size();
    rows.reserve(total);
    std::unordered_map<std::string, int64_t> known;
    std::unordered_set<int64_t> seen;
    for (const IngestPackage& p : doc.packages) {
      auto pkg = packageId(projectId, p.name);
      if (!pkg) return Fail(pkg.error());
      known.clear();
      {
        auto q = writer_.Query("SELECT id, name FROM tests WHERE package_id = ?;");
        if (!q) return Fail(q.error());
        q->Bind(*pkg);
        for (;;) {
          auto r = q->Step();
          if (!r) return Fail(r.error());
          if (!*r) break;
          known.emplace(std::string(q->Text(1)), q->Int(0));
        }
      }
      seen.clear();
      for (const IngestTest& t : p.tests) {
        int64_t id;
        if (auto it = known.find(std::string(t.name)); it != known.end()) {
          id = it->second;
        } else {
          auto ins =
              writer_.Query("INSERT INTO tests(project_id, package_id, name) VALUES (?, ?, ?);");
          if (!ins) return Fail(ins.error());
          if (auto s = ins->Bind(projectId).Bind(*pkg).Bind(t.name).Exec(); !s) {
            return Fail(s.error());
          }
          id = writer_.LastInsertId();
          known.emplace(std::string(t.name), id);
        }
        if (seen.insert(id).second) rows.push_back({id, &t});
      }
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.testId < b.testId; });

    int64_t n[4] = {0, 0, 0, 0};
    for (const Row& r : rows) ++n[static_cast<int>(r.t->result) & 3];
    int64_t runId;
    {
      auto q = writer_.Query(
          "INSERT INTO runs(project_id, token_id, digest, branch, commit_hash, clean, dirty, "
          "start_us, start_off, finish_us, finish_off, uploaded_us, n_pass, n_fail, n_skip, "
          "n_other, tags, backtest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?);");
      if (!q) return Fail(q.error());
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
          .Bind(nowMicros())
          .Bind(n[0])
          .Bind(n[1])
          .Bind(n[2])
          .Bind(n[3])
          .Bind(doc.tagsJSON)
          .Bind(int64_t{doc.backtest});
      if (auto s = q->Exec(); !s) return Fail(s.error());
      runId = writer_.LastInsertId();
    }
    {
      auto q = writer_.Query(
          "INSERT INTO results(run_id, test_id, result, elapsed_us) VALUES (?, ?, ?, ?);");
      if (!q) return Fail(q.error());
      for (const Row& r : rows) {
        q->Bind(runId)
            .Bind(r.testId)
            .Bind(static_cast<int64_t>(r.t->result))
            .Bind(std::max<int64_t>(r.t->elapsedUs, 0));
        auto s = q->Step();
        if (!s) return Fail(s.error());
        q->Reset();
      }
    }
    {
      auto q = writer_.Query("INSERT INTO logs(run_id, test_id, body) VALUES (?, ?, ?);");
      if (!q) return Fail(q.error());
      for (const Row& r : rows) {
        if (r.t->log.empty()) continue;
        q->Bind(runId).Bind(r.testId).Bind(cutUTF8(r.t->log, doc.logBytesLimit));
        auto s = q->Step();
        if (!s) return Fail(s.error());
        q->Reset();
      }
    }
    return IngestOutcome{runId, false};
  }

  Status pruneLocked(const std::vector<int64_t>& doomed, const Retention& keep, int64_t nowUs,
                     int batch, PruneCount& count) {
    for (int64_t run : doomed) {
      for (const char* sql :
           {"DELETE FROM results WHERE run_id = ?;", "DELETE FROM logs WHERE run_id = ?;",
            "DELETE FROM runs WHERE id = ?;"}) {
        auto q = writer_.Query(sql);
        if (!q) return Fail(q.error());
        if (auto s = q->Bind(run).Exec(); !s) return s;
        if (sql[12] == 'l') count.logs += writer_.Changes();
      }
      ++count.runs;
    }
    if (keep.keepLogDays > 0) {
      std::vector<int64_t> runs;
      {
        auto q = writer_.Query(
            "SELECT DISTINCT l.run_id FROM logs l JOIN runs r ON r.id = l.run_id "
            "WHERE r.uploaded_us < ? LIMIT ?;");
        if (!q) return Fail(q.error());
        q->Bind(nowUs - keep.keepLogDays * 86400LL * 1000000).Bind(static_cast<int64_t>(batch));
        if (auto s = collectIds(*q, runs); !s) return s;
      }
      for (int64_t run : runs) {
        auto q = writer_.Query("DELETE FROM logs WHERE run_id = ?;");
        if (!q) return Fail(q.error());
        if (auto s = q->Bind(run).Exec(); !s) return s;
        count.logs += writer_.Changes();
      }
    }
    return {};
  }

  std::string path_;
  std::mutex writeMu_;
  SqliteConn writer_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<SqliteConn>> pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  auto store = std::make_unique<SqliteStore>(path);
  if (auto s = store->Open(); !s) return Fail(s.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace plumet::server
