// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumet {

// A byte source. Read returns the number of bytes placed in `buf` (at least
// one), 0 at the end of the stream, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A byte sink. Write writes all of `data` or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  // Writes the parts one after another as one Write of their concatenation
  // would. The default joins them first.
  virtual Status WriteParts(std::span<const std::string_view> parts);
};

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now and reports a failure of close(2).
  Status Close();

 private:
  int fd_ = -1;
};

// Reads from a file descriptor it does not own; retries EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Writes to a file descriptor it does not own, looping over partial writes
// and EINTR. Unbuffered.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;
  // Gathers the parts with writev, without joining them.
  Status WriteParts(std::span<const std::string_view> parts) override;

 private:
  int fd_;
};

// The process's standard output. Every Write is one whole piece written under
// a process-wide mutex, so log records and console text from several threads
// never interleave inside a piece.
class StdoutWriter final : public Writer {
 public:
  Status Write(std::string_view data) override;
};

// Process-wide instances (never destroyed).
StdoutWriter& Stdout();
Writer& Stderr();  // standard error, same locking as Stdout()

// A live area of lines kept at the bottom of the terminal on standard error.
// While it is on, every write through Stderr() (and through Stdout() when
// `stdoutSameTerminal`) erases the area, writes, and draws it again, all
// under the lock both streams share: text appears above the area and is
// never torn. After a write that ends inside a line the area stays hidden
// until a line end follows. StatusAreaSet takes the area's lines joined by
// LF, without a final LF, each narrower than the terminal; StatusAreaOff
// erases it for good.
void StatusAreaOn(bool stdoutSameTerminal);
void StatusAreaSet(std::string_view lines);
void StatusAreaOff();

// Collects everything written into a string (tests, in-memory documents).
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    str_.append(data);
    return {};
  }
  const std::string& str() const { return str_; }

 private:
  std::string str_;
};

}  // namespace plumet
