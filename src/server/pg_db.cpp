// SPDX-License-Identifier: MIT
#include "server/pg_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace plumet::server {

namespace {

// Type numbers of pg_type, fixed in every PostgreSQL release.
constexpr unsigned kBool = 16;
constexpr unsigned kBytea = 17;
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;
constexpr unsigned kInt8Array = 1016;

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t getBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// SQLSTATEs after which the database may well answer again soon: the
// connection failed, the server is shutting down or starting, out of
// resources, or the statement lost a lock race.
bool unavailableState(std::string_view s) {
  return s.starts_with("08") || s.starts_with("53") || s.starts_with("57P") || s == "40001" ||
         s == "40P01" || s == "55P03" || s == "57014";
}

void quietNotices(void*, const char*) {}

// libpq's message on one line: its line breaks and indentation become "; ".
std::string oneLine(std::string_view msg) {
  std::string out;
  bool gap = false;
  for (char ch : msg) {
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += "; ";
    gap = false;
    out += ch;
  }
  return out;
}

}  // namespace

// ---- PgParams ----

void PgParams::add(unsigned type, std::string bytes) {
  owned_.push_back(std::move(bytes));
  addView(type, owned_.back());
}

void PgParams::addView(unsigned type, std::string_view bytes) {
  types_.push_back(type);
  // A non-null pointer even for no bytes: null would mean SQL NULL.
  values_.push_back(bytes.data() != nullptr ? bytes.data() : "");
  lengths_.push_back(static_cast<int>(bytes.size()));
  formats_.push_back(1);
}

PgParams& PgParams::Int(int64_t v) {
  std::string b;
  putBE(b, static_cast<uint64_t>(v), 8);
  add(kInt8, std::move(b));
  return *this;
}

PgParams& PgParams::Bool(bool v) {
  add(kBool, std::string(1, v ? '\1' : '\0'));
  return *this;
}

PgParams& PgParams::Bytes(std::string_view v) {
  addView(kBytea, v);
  return *this;
}

PgParams& PgParams::Text(std::string_view v) {
  addView(kText, v);
  return *this;
}

PgParams& PgParams::Ints(std::span<const int64_t> v) {
  // The binary array form: dimensions, null flag, element type, then each
  // dimension's size and lower bound, then the elements with their lengths.
  std::string b;
  b.reserve(20 + v.size() * 12);
  putBE(b, v.empty() ? 0 : 1, 4);
  putBE(b, 0, 4);
  putBE(b, kInt8, 4);
  if (!v.empty()) {
    putBE(b, v.size(), 4);
    putBE(b, 1, 4);
  }
  for (int64_t x : v) {
    putBE(b, 8, 4);
    putBE(b, static_cast<uint64_t>(x), 8);
  }
  add(kInt8Array, std::move(b));
  return *this;
}

// ---- PgResult ----

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_ != nullptr) PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

PgResult::~PgResult() {
  if (r_ != nullptr) PQclear(r_);
}

int PgResult::Rows() const {
  return PQntuples(r_);
}

int64_t PgResult::Int(int row, int col) const {
  if (PQgetisnull(r_, row, col)) return 0;
  const char* p = PQgetvalue(r_, row, col);
  const int n = PQgetlength(r_, row, col);
  switch (n) {
    case 8:
      return static_cast<int64_t>(getBE(p, 8));
    case 4:
      return static_cast<int32_t>(getBE(p, 4));
    case 2:
      return static_cast<int16_t>(getBE(p, 2));
    case 1:
      return static_cast<unsigned char>(p[0]);
    default:
      return 0;
  }
}

std::string_view PgResult::Bytes(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

bool PgResult::IsNull(int row, int col) const {
  return PQgetisnull(r_, row, col) != 0;
}

int64_t PgResult::Affected() const {
  const char* n = PQcmdTuples(r_);
  return n == nullptr || *n == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

// ---- PgCopyRows ----

PgCopyRows::PgCopyRows() {
  buf_.assign("PGCOPY\n\377\r\n\0", 11);
  putBE(buf_, 0, 4);  // flags
  putBE(buf_, 0, 4);  // no header extension
}

void PgCopyRows::Row(int fields) {
  putBE(buf_, static_cast<uint64_t>(fields), 2);
}

void PgCopyRows::Int(int64_t v) {
  putBE(buf_, 8, 4);
  putBE(buf_, static_cast<uint64_t>(v), 8);
}

void PgCopyRows::Int2(int16_t v) {
  putBE(buf_, 2, 4);
  putBE(buf_, static_cast<uint16_t>(v), 2);
}

void PgCopyRows::Bytes(std::string_view v) {
  putBE(buf_, v.size(), 4);
  buf_.append(v);
}

std::string& PgCopyRows::Finish() {
  putBE(buf_, 0xffff, 2);  // -1 fields: the end
  return buf_;
}

// ---- PgConn ----

PgConn::~PgConn() {
  if (c_ != nullptr) PQfinish(c_);
}

Status PgConn::Connect(const std::string& conninfo) {
  // Later keywords win, so the time-out set first gives way to one the
  // connection text names.
  const char* const keys[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {"10", conninfo.c_str(), nullptr};
  c_ = PQconnectdbParams(keys, values, 1);
  if (c_ == nullptr) return Fail(ErrorKind::io, "postgres: out of memory");
  if (PQstatus(c_) != CONNECTION_OK) {
    return Fail(ErrorKind::io,
                fmt::format("postgres: cannot connect: {}", oneLine(PQerrorMessage(c_))));
  }
  // Notices (e.g. "already exists, skipping") are not the server's output.
  PQsetNoticeProcessor(c_, quietNotices, nullptr);
  return {};
}

Error PgConn::fail(pg_result* r, std::string_view what) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  lastState_ = state != nullptr ? state : "";
  std::string msg = oneLine(r != nullptr ? PQresultErrorMessage(r) : "");
  if (msg.empty()) msg = oneLine(PQerrorMessage(c_));
  const bool down = PQstatus(c_) != CONNECTION_OK || unavailableState(lastState_);
  return Error(down ? ErrorKind::io : ErrorKind::generic, fmt::format("{}: {}", what, msg));
}

Result<PgResult> PgConn::Exec(const char* sql, const PgParams& p) {
  pg_result* raw =
      PQexecParams(c_, sql, p.Count(), p.Types(), p.Values(), p.Lengths(), p.Formats(), 1);
  const ExecStatusType st = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = fail(raw, "postgres");
    if (raw != nullptr) PQclear(raw);
    return Fail(std::move(e));
  }
  lastState_.clear();
  return PgResult(raw);
}

Status PgConn::ExecScript(const char* sql) {
  pg_result* r = PQexec(c_, sql);
  const ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = fail(r, "postgres");
    if (r != nullptr) PQclear(r);
    return Fail(std::move(e));
  }
  PQclear(r);
  lastState_.clear();
  return {};
}

Status PgConn::CopyIn(const char* sql, std::string_view data) {
  pg_result* r = PQexec(c_, sql);
  if (r == nullptr || PQresultStatus(r) != PGRES_COPY_IN) {
    Error e = fail(r, "postgres copy");
    if (r != nullptr) PQclear(r);
    return Fail(std::move(e));
  }
  PQclear(r);
  constexpr size_t kChunk = size_t{1} << 20;
  bool sent = true;
  for (size_t at = 0; at < data.size() && sent; at += kChunk) {
    const size_t n = std::min(kChunk, data.size() - at);
    sent = PQputCopyData(c_, data.data() + at, static_cast<int>(n)) == 1;
  }
  // Ending with an error text makes the server drop what it got.
  const int ended = PQputCopyEnd(c_, sent ? nullptr : "send failed");
  Status out;
  bool first = true;
  while (pg_result* res = PQgetResult(c_)) {
    if (first && (ended != 1 || PQresultStatus(res) != PGRES_COMMAND_OK)) {
      out = Fail(fail(res, "postgres copy"));
    }
    first = false;
    PQclear(res);
  }
  if (first && out) out = Fail(fail(nullptr, "postgres copy"));
  if (out) lastState_.clear();
  return out;
}

bool PgConn::Broken() {
  if (c_ == nullptr || discarded_ || PQstatus(c_) != CONNECTION_OK) return true;
  // One left inside a transaction is no use to the next caller either.
  if (PQtransactionStatus(c_) != PQTRANS_IDLE) return true;
  // An idle connection gets nothing unasked: anything to read (the notice
  // of a shutdown, the end of the stream) means the server let it go.
  pollfd p{PQsocket(c_), POLLIN, 0};
  if (p.fd < 0) return true;
  const int n = ::poll(&p, 1, 0);
  return n != 0;
}

}  // namespace plumet::server
