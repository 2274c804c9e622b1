// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

// The results server's storage: one interface, one schema, two backends
// (SQLite embedded, PostgreSQL shared). Everything above this header (ingest,
// views, retention, the command line) talks only to `Store`.
//
// Schema (both backends, same tables and meaning):
//   schema_version(version)                    migrations applied, highest wins
//   projects(id, name UNIQUE, created_us)
//   tokens(id, project_id, lookup, hash, label, created_us, revoked)
//                                              lookup: first 8 bytes of hash, indexed
//   packages(id, project_id, name)             UNIQUE(project_id, name)
//   tests(id, project_id, package_id, name)    UNIQUE(package_id, name)
//                                              (PostgreSQL: index on project_id too)
//   runs(id, project_id, token_id, digest, branch, commit_hash, clean, dirty,
//        start_us, start_off, finish_us, finish_off, uploaded_us,
//        n_pass, n_fail, n_skip, n_other, tags, backtest)
//                                              UNIQUE(token_id, digest); indexes
//                                              (project_id, start_us),
//                                              (project_id, commit_hash, start_us),
//                                              (project_id, branch, start_us),
//                                              (uploaded_us)
//   result_chunks(run_id, first_test, data)    PRIMARY KEY(run_id, first_test),
//                                              no other index (SQLite: WITHOUT ROWID);
//                                              a run's results packed (result_pack.h)
//   logs(run_id, test_id, body)                PRIMARY KEY(run_id, test_id)
namespace plumet::server {

// A test's result as stored: small codes so that a result row stays compact.
enum class TestResult : uint8_t { pass = 0, fail = 1, skip = 2, none = 3 };

// "pass", "fail", "skip" or "" for none.
std::string_view ResultText(TestResult r);
// The code of a document's "result" text; nullopt for any other text.
std::optional<TestResult> ParseResult(std::string_view s);

// Microseconds since the Unix epoch of `t` (its offset kept apart).
int64_t ToUnixMicros(const Instant& t);
// The instant `us` microseconds after the epoch, shown with `offsetSec`.
Instant FromUnixMicros(int64_t us, int32_t offsetSec);

// One test of a document to ingest. The texts refer to the parsed document,
// which outlives the ingest call.
struct IngestTest {
  std::string_view name;
  std::string_view log;  // empty: none stored
  int64_t elapsedUs = 0;
  TestResult result = TestResult::none;
};

struct IngestPackage {
  std::string_view name;
  std::vector<IngestTest> tests;
};

// One parsed summary document, ready to store as one run. Package names are
// distinct; a test name may repeat inside a package (the first one is kept).
struct IngestDoc {
  std::vector<IngestPackage> packages;
  bool gitClean = false;
  bool gitDirty = false;
  std::string commit;
  std::string branch;
  std::string tagsJSON;   // the "tags" object as compact JSON, or empty for null
  bool backtest = false;  // the tags say the run was backdated
  Instant start;
  Instant finish;
  std::string digest;        // SHA-256 of the document's bytes: a retry is found by it
  size_t logBytesLimit = 0;  // a longer log is stored cut to this many bytes; 0: no limit
};

struct IngestOutcome {
  int64_t runId = 0;
  bool duplicate = false;  // the same token sent the same document before
};

struct ProjectRow {
  int64_t id = 0;
  std::string name;
  int64_t createdUs = 0;
  int64_t runs = 0;
  int64_t lastStartUs = 0;  // of the latest run by start, 0 without runs
};

struct TokenRow {
  int64_t id = 0;
  int64_t projectId = 0;
  std::string hash;  // 32 raw bytes of SHA-256
  std::string label;
  int64_t createdUs = 0;
  bool revoked = false;
};

struct RunRow {
  int64_t id = 0;
  int64_t projectId = 0;
  std::string branch;
  std::string commit;
  bool clean = false;
  bool dirty = false;
  Instant start;
  Instant finish;
  int64_t uploadedUs = 0;
  int64_t pass = 0, fail = 0, skip = 0, other = 0;
  std::string tagsJSON;  // empty: null
  bool backtest = false;
};

// Which runs of a project, newest start first (ties: higher id first).
struct RunQuery {
  std::optional<std::string> branch;  // nullopt: every branch
  std::optional<std::string> commit;  // nullopt: every commit
  int64_t beforeStartUs = INT64_MAX;  // only runs starting strictly before
  int limit = 100;
  std::optional<bool> backtest;  // nullopt: both kinds; true: backdated runs only; false: live only
};

struct TestRow {
  int64_t id = 0;
  std::string package;
  std::string name;
};

struct ResultRow {
  int64_t runId = 0;
  int64_t testId = 0;
  TestResult result = TestResult::none;
  int64_t elapsedUs = 0;
};

// What retention keeps; 0 in a field means no limit of that kind.
struct Retention {
  int64_t keepRuns = 0;     // newest runs per project
  int64_t keepDays = 0;     // runs uploaded within this many days
  int64_t keepLogDays = 0;  // logs of runs uploaded within this many days
};

struct PruneCount {
  int64_t runs = 0;
  int64_t logs = 0;
};

// The storage of one server. Every call is safe from many threads at once.
// Failures: an error of kind `io` means the database cannot be reached or is
// busy past its wait (the server answers 503); other kinds are faults of the
// request or the data.
class Store {
 public:
  virtual ~Store() = default;

  // Brings the schema to the newest version; run once at start.
  virtual Status Migrate() = 0;
  // A cheap round trip to the database.
  virtual Status Ping() = 0;

  // Projects and tokens. AddProject fails (kind generic) when the name exists.
  virtual Result<int64_t> AddProject(std::string_view name) = 0;
  virtual Result<std::vector<ProjectRow>> Projects() = 0;
  virtual Result<std::optional<ProjectRow>> FindProject(std::string_view name) = 0;
  // `hash` is the 32 raw bytes of the token's SHA-256; the token itself is never stored.
  virtual Result<int64_t> AddToken(int64_t projectId, std::string_view hash,
                                   std::string_view label) = 0;
  // Tokens not revoked whose hash begins with the 8 bytes of `lookup`; the
  // caller compares the whole hash in constant time.
  virtual Result<std::vector<TokenRow>> TokensByLookup(std::string_view lookup) = 0;
  virtual Result<std::vector<TokenRow>> Tokens(int64_t projectId) = 0;
  // False when there is no such token.
  virtual Result<bool> RevokeToken(int64_t tokenId) = 0;

  // Stores `doc` as one run of the token's project in one transaction: all of
  // it or nothing. A document with the digest of one the same token stored
  // before is not stored again; the earlier run's id comes back.
  virtual Result<IngestOutcome> Ingest(int64_t projectId, int64_t tokenId,
                                       const IngestDoc& doc) = 0;

  // Runs.
  virtual Result<std::vector<RunRow>> Runs(int64_t projectId, const RunQuery& q) = 0;
  virtual Result<std::optional<RunRow>> Run(int64_t runId) = 0;
  // Branch names with runs, in byte order ("" for runs without one).
  virtual Result<std::vector<std::string>> Branches(int64_t projectId) = 0;

  // Tests, named once per project.
  virtual Result<std::vector<TestRow>> Tests(int64_t projectId) = 0;
  // The tests of one package of the project.
  virtual Result<std::vector<TestRow>> PackageTests(int64_t projectId,
                                                    std::string_view package) = 0;
  virtual Result<std::optional<TestRow>> FindTest(int64_t projectId, std::string_view package,
                                                  std::string_view name) = 0;
  virtual Result<std::optional<TestRow>> TestById(int64_t projectId, int64_t testId) = 0;

  // Every result of the runs `runIds`, in no particular order.
  virtual Status ForEachResult(std::span<const int64_t> runIds,
                               const std::function<void(const ResultRow&)>& fn) = 0;
  // Every result of the runs `runIds` whose test id is in [firstTest,
  // lastTest], in no particular order.
  virtual Status ForEachResultInRange(std::span<const int64_t> runIds, int64_t firstTest,
                                      int64_t lastTest,
                                      const std::function<void(const ResultRow&)>& fn) = 0;
  // The results of one test in the runs `runIds` (runs without it left out).
  virtual Result<std::vector<ResultRow>> TestResults(int64_t testId,
                                                     std::span<const int64_t> runIds) = 0;
  // The results of the tests `testIds` in the runs `runIds`, in no particular order.
  Result<std::vector<ResultRow>> ResultsOfTests(std::span<const int64_t> testIds,
                                                std::span<const int64_t> runIds);
  // The stored log of one test in one run; empty when none is kept.
  virtual Result<std::string> Log(int64_t runId, int64_t testId) = 0;
  // The stored logs of one run, by test id in rising order.
  virtual Result<std::vector<std::pair<int64_t, std::string>>> Logs(int64_t runId) = 0;

  // Removes at most `batch` runs (and logs) that `keep` no longer keeps, as
  // of `nowUs`; call again while it removes something.
  virtual Result<PruneCount> Prune(const Retention& keep, int64_t nowUs, int batch) = 0;
};

// Opens the database `dsn` names: "sqlite:PATH" (or a bare path) or
// "postgres://..." / "postgresql://...". Does not migrate.
Result<std::unique_ptr<Store>> OpenStore(std::string_view dsn);

// The two backends.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo);

}  // namespace plumet::server
