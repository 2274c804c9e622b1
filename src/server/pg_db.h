// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

// A thin layer over libpq for the PostgreSQL store: statements with bound
// parameters, values sent and read in binary form, COPY in binary form.
namespace plumet::server {

// The parameters of one statement, $1 first, each in binary form with its
// type given, so that no value is ever part of the SQL text.
class PgParams {
 public:
  PgParams& Int(int64_t v);                    // bigint
  PgParams& Bool(bool v);                      // boolean
  PgParams& Bytes(std::string_view v);         // bytea
  PgParams& Text(std::string_view v);          // text (valid UTF-8 without NUL)
  PgParams& Ints(std::span<const int64_t> v);  // bigint[]

  int Count() const { return static_cast<int>(types_.size()); }
  const unsigned* Types() const { return types_.data(); }
  const char* const* Values() const { return values_.data(); }
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  void add(unsigned type, std::string bytes);
  void addView(unsigned type, std::string_view bytes);
  std::deque<std::string> owned_;  // encoded values; a deque keeps them in place
  std::vector<unsigned> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// The rows of one statement, read in binary form.
class PgResult {
 public:
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int Rows() const;
  // A bigint, integer, smallint or boolean column as a number.
  int64_t Int(int row, int col) const;
  bool Bool(int row, int col) const { return Int(row, col) != 0; }
  // A bytea or text column's bytes.
  std::string_view Bytes(int row, int col) const;
  bool IsNull(int row, int col) const;
  // The rows a command changed.
  int64_t Affected() const;

 private:
  pg_result* r_;
};

// Rows for COPY ... FROM STDIN (FORMAT binary), built in memory.
class PgCopyRows {
 public:
  PgCopyRows();
  void Row(int fields);
  void Int(int64_t v);  // bigint
  void Int2(int16_t v);
  void Bytes(std::string_view v);  // bytea or text
  // The data, finished with the trailer; the builder is then spent.
  std::string& Finish();

 private:
  std::string buf_;
};

// One connection. Not safe for use from two threads at once.
class PgConn {
 public:
  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Connects with `conninfo` (a libpq URI or key=value text); a connection
  // time-out of 10 s applies unless it names its own.
  Status Connect(const std::string& conninfo);
  // Runs one statement with `params`; rows come back in binary form.
  Result<PgResult> Exec(const char* sql, const PgParams& params = PgParams());
  // Runs `sql` (one or more statements without parameters).
  Status ExecScript(const char* sql);
  // Runs `sql`, a COPY ... FROM STDIN (FORMAT binary), with `data`.
  Status CopyIn(const char* sql, std::string_view data);
  // Whether the connection is unfit for another caller: gone (the server
  // closed it, or it broke) or left inside a transaction.
  bool Broken();
  // Marks the connection unfit, for Broken to say so from now on.
  void Discard() { discarded_ = true; }
  // The SQLSTATE of the last failed statement ("" when none).
  const std::string& LastState() const { return lastState_; }

 private:
  Error fail(pg_result* r, std::string_view what);
  pg_conn* c_ = nullptr;
  std::string lastState_;
  bool discarded_ = false;
};

}  // namespace plumet::server
