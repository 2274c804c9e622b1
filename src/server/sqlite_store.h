// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/sqlite_db.h"
#include "server/store.h"
#include "server/store_shared.h"

// The SQLite backend of `Store`, one class over four files: this header,
// sqlite_store.cpp (opening, projects, tokens, runs, names),
// sqlite_schema.cpp (migrations), sqlite_ingest.cpp (storing a run) and
// sqlite_results.cpp (results, logs, retention). One connection writes,
// under `writeMu_`; reads take pooled read-only connections, which WAL mode
// lets run beside the writer.
namespace plumet::server {

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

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
  // Runs `f` on a read-only connection of the pool (a new one when none is idle).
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

  // Runs `f` with the writer inside one immediate transaction: committed
  // when it succeeds, rolled back when it fails.
  template <typename F>
  auto inWriteTx(F&& f) -> decltype(f()) {
    if (auto s = writer_.ExecScript("BEGIN IMMEDIATE;"); !s) return Fail(s.error());
    auto out = f();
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

  Result<IngestOutcome> ingestLocked(int64_t projectId, int64_t tokenId, const IngestDoc& doc);
  Status resolveTests(int64_t projectId, const IngestDoc& doc, std::vector<IngestRow>& rows);
  // The id of the project's package `name` and whether it was just added.
  Result<std::pair<int64_t, bool>> packageId(int64_t projectId, std::string_view name);
  Status pruneLocked(const std::vector<int64_t>& doomed, const Retention& keep, int64_t nowUs,
                     int batch, PruneCount& count);

  std::string path_;
  std::mutex writeMu_;
  SqliteConn writer_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<SqliteConn>> pool_;
};

// Steps `q` to its end, adding column 0 of each row to `out`.
Status CollectIds(SqliteQuery& q, std::vector<int64_t>& out);

}  // namespace plumet::server
