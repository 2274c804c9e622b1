// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plumet::server {

// One prepared statement, reset and cleared of its bindings when a Query on
// it ends. Parameters bind from 1 in the order given.
class SqliteQuery {
 public:
  SqliteQuery(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  SqliteQuery(SqliteQuery&& o) noexcept : db_(o.db_), st_(o.st_), next_(o.next_) {
    o.st_ = nullptr;
  }
  SqliteQuery(const SqliteQuery&) = delete;
  SqliteQuery& operator=(const SqliteQuery&) = delete;
  SqliteQuery& operator=(SqliteQuery&&) = delete;
  ~SqliteQuery();

  SqliteQuery& Bind(int64_t v);
  SqliteQuery& Bind(std::string_view text);
  SqliteQuery& BindBlob(std::string_view bytes);
  SqliteQuery& BindNull();

  // Steps once: true with a row to read, false when done.
  Result<bool> Step();
  // Ready to bind and step again.
  void Reset();
  // Steps to the end, for statements that return no rows.
  Status Exec();

  int64_t Int(int col) const;
  std::string_view Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  int next_ = 1;
};

// One connection to a SQLite database with its prepared statements kept by
// their SQL text (the texts are string literals, so the pointer is the key).
class SqliteConn {
 public:
  SqliteConn() = default;
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  ~SqliteConn();

  // Opens (creating) `path`, sets the connection's pragmas; `readOnly` for
  // connections that only read.
  Status Open(const std::string& path, bool readOnly);
  // Runs `sql` (one or more statements, no parameters, no rows wanted).
  Status ExecScript(const char* sql);
  Result<SqliteQuery> Query(const char* sql);
  int64_t LastInsertId() const;
  int64_t Changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

// The error of a failed SQLite call on `db` with result code `rc`: kind io
// for a database that is busy, locked, unreadable or full, else generic.
Error SqliteError(sqlite3* db, int rc, std::string_view what);

}  // namespace plumet::server
