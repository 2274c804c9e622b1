// SPDX-License-Identifier: MIT
#include "server/sqlite_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace plumet::server {

// Wraps SQLite's C calls in a connection and in queries that borrow its prepared statements.
// SqliteConn::Query prepares a statement once and keeps it; the SqliteQuery it returns binds,
// steps and reads columns, and on destruction resets the statement for the next use. Queries on
// the same SQL pointer therefore share one statement and must not overlap, and a query must end
// before its connection does. Failed calls become an io error for result codes such as busy,
// locked or full, else a generic one.
Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  // Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // SQLITE_BUSY.
  const int primary = rc & 0xff;
  const bool unavailable = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
                           primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
                           primary == SQLITE_FULL || primary == SQLITE_READONLY ||
                           primary == SQLITE_PROTOCOL || primary == SQLITE_NOTADB;
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(unavailable ? ErrorKind::io : ErrorKind::generic, fmt::format("{}: {}", what, msg));
}

SqliteQuery::~SqliteQuery() {
  if (st_ == nullptr) return;
  // The return value repeats the error of the last step, which Step has already reported.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void SqliteQuery::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  next_ = 1;
}

SqliteQuery& SqliteQuery::Bind(int64_t v) {
  sqlite3_bind_int64(st_, next_++, v);
  return *this;
}

SqliteQuery& SqliteQuery::Bind(std::string_view text) {
  // SQLITE_STATIC makes no copy, so the caller's bytes must stay alive and unchanged until the
  // query is reset or ends. A null pointer would bind as SQL NULL, so a view without data gets a
  // non-null one.
  sqlite3_bind_text64(st_, next_++, text.data() != nullptr ? text.data() : "", text.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

SqliteQuery& SqliteQuery::BindBlob(std::string_view bytes) {
  sqlite3_bind_blob64(st_, next_++, bytes.data() != nullptr ? bytes.data() : "", bytes.size(),
                      SQLITE_STATIC);
  return *this;
}

SqliteQuery& SqliteQuery::BindNull() {
  sqlite3_bind_null(st_, next_++);
  return *this;
}

Result<bool> SqliteQuery::Step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc, "query"));
}

Status SqliteQuery::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
  }
}

int64_t SqliteQuery::Int(int col) const {
  return sqlite3_column_int64(st_, col);
}

std::string_view SqliteQuery::Text(int col) const {
  // The view points into SQLite's memory and holds only until the next step, reset or end of the
  // query. NULL and a zero-length value both come back empty; IsNull tells them apart.
  const void* p = sqlite3_column_blob(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

bool SqliteQuery::IsNull(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

SqliteConn::~SqliteConn() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status SqliteConn::Open(const std::string& path, bool readOnly) {
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message has to be read before the close frees the handle; db_ is then cleared so the
    // destructor doesn't close it again.
    Error e = SqliteError(db_, rc, fmt::format("open {}", path));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(e);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A writer waits for another for up to ten seconds before the request
  // answers "unavailable".
  sqlite3_busy_timeout(db_, 10000);
  return ExecScript(
      "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; PRAGMA cache_size=-16384; "
      "PRAGMA temp_store=MEMORY;");
}

Status SqliteConn::ExecScript(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int primary = rc & 0xff;
    const bool unavailable = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
                             primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
                             primary == SQLITE_FULL || primary == SQLITE_READONLY;
    return Fail(unavailable ? ErrorKind::io : ErrorKind::generic, "sqlite: " + msg);
  }
  return {};
}

Result<SqliteQuery> SqliteConn::Query(const char* sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    // A statement that fails to prepare is not kept, so the next call tries again.
    if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc, "prepare"));
    it = stmts_.emplace(sql, st).first;
  }
  return Result<SqliteQuery>(std::in_place, db_, it->second);
}

int64_t SqliteConn::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t SqliteConn::Changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace plumet::server
