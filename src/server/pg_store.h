// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/pg_db.h"
#include "server/store.h"

// The PostgreSQL backend of `Store`, one class over four files: this header,
// pg_store.cpp (connecting, projects, tokens, runs, names), pg_schema.cpp
// (migrations), pg_ingest.cpp (storing a run) and pg_results.cpp (results,
// logs, retention). The tables and their meaning are the SQLite backend's.
namespace plumet::server {

class PgStore final : public Store {
 public:
  explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // Connects once, so that a wrong address or login shows at start.
  Status Open();
  Status Migrate() override;
  Status Ping() override;

  Result<int64_t> AddProject(std::string_view name) override;
  Result<std::vector<ProjectRow>> Projects() override;
  Result<std::optional<ProjectRow>> FindProject(std::string_view name) override;
  Result<int64_t> AddToken(int64_t projectId, std::string_view hash,
                           std::string_view label) override;
  Result<std::vector<TokenRow>> TokensByLookup(std::string_view lookup) override;
  Result<std::vector<TokenRow>> Tokens(int64_t projectId) override;
  Result<bool> RevokeToken(int64_t tokenId) override;

  Result<IngestOutcome> Ingest(int64_t projectId, int64_t tokenId, const IngestDoc& doc) override;

  Result<std::vector<RunRow>> Runs(int64_t projectId, const RunQuery& q) override;
  Result<std::optional<RunRow>> Run(int64_t runId) override;
  Result<std::vector<std::string>> Branches(int64_t projectId) override;

  Result<std::vector<TestRow>> Tests(int64_t projectId) override;
  Result<std::vector<TestRow>> PackageTests(int64_t projectId, std::string_view package) override;
  Result<std::optional<TestRow>> FindTest(int64_t projectId, std::string_view package,
                                          std::string_view name) override;
  Result<std::optional<TestRow>> TestById(int64_t projectId, int64_t testId) override;

  Status ForEachResult(std::span<const int64_t> runIds,
                       const std::function<void(const ResultRow&)>& fn) override;
  Status ForEachResultInRange(std::span<const int64_t> runIds, int64_t firstTest, int64_t lastTest,
                              const std::function<void(const ResultRow&)>& fn) override;
  Result<std::vector<ResultRow>> TestResults(int64_t testId,
                                             std::span<const int64_t> runIds) override;
  Result<std::string> Log(int64_t runId, int64_t testId) override;
  Result<std::vector<std::pair<int64_t, std::string>>> Logs(int64_t runId) override;

  Result<PruneCount> Prune(const Retention& keep, int64_t nowUs, int batch) override;

 private:
  // Runs `f` on a connection of the pool: an idle one that is still sound,
  // else a new one, waiting while kMaxConns are in use. A connection that
  // broke is dropped, so that the next call connects afresh: a restarted
  // database is used again without the server restarting.
  template <typename F>
  auto withConn(F&& f) -> decltype(f(std::declval<PgConn&>())) {
    std::unique_ptr<PgConn> conn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConns; });
      while (!idle_.empty()) {
        std::unique_ptr<PgConn> c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->Broken()) {
          conn = std::move(c);
          break;
        }
        --open_;
      }
      ++open_;
    }
    if (!conn) {
      conn = std::make_unique<PgConn>();
      if (auto s = conn->Connect(conninfo_); !s) {
        release(nullptr);
        return Fail(s.error());
      }
    }
    auto out = f(*conn);
    release(conn->Broken() ? nullptr : std::move(conn));
    return out;
  }

  void release(std::unique_ptr<PgConn> c) {
    {
      std::lock_guard lock(mu_);
      if (c) {
        idle_.push_back(std::move(c));
      } else {
        --open_;
      }
    }
    cv_.notify_one();
  }

  // Runs `f` inside one transaction: committed when it succeeds, rolled
  // back when it fails.
  template <typename F>
  static auto inTx(PgConn& c, F&& f) -> decltype(f()) {
    if (auto s = c.ExecScript("BEGIN;"); !s) return Fail(s.error());
    auto out = f();
    if (!out) {
      (void)c.ExecScript("ROLLBACK;");
      return out;
    }
    if (auto s = c.ExecScript("COMMIT;"); !s) return Fail(s.error());
    return out;
  }

  static Result<bool> migrateOne(PgConn& c);
  static Result<std::vector<int64_t>> newIds(PgConn& c, const char* table, size_t n);
  Result<IngestOutcome> ingestTx(PgConn& c, int64_t projectId, int64_t tokenId,
                                 const IngestDoc& doc);
  static Status pruneTx(PgConn& c, const std::vector<int64_t>& doomed, const Retention& keep,
                        int64_t nowUs, int batch, PruneCount& count);

  static constexpr int kMaxConns = 16;
  std::string conninfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;  // connections in use or idle
};

// Advisory lock keys: one for migrations, one for reserving blocks of ids,
// and each project's id (positive) for its ingests, so that two uploads
// never add the same new name at once.
inline constexpr int64_t kMigrationLock = -0x706c756d6574;  // "plumet"
inline constexpr int64_t kIdLock = kMigrationLock - 1;

// Column 0 of every row.
std::vector<int64_t> PgIds(const PgResult& q);

}  // namespace plumet::server
