// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"

namespace plumet {

// An opened output: a file (gzip-compressed when its name ends in ".gz") or
// standard output. Closing finishes the gzip stream, closes the file and logs
// "wrote" unless a write, the gzip end or the close failed, or MarkFailed was
// called; it happens exactly once, at Close or at destruction, whichever
// comes first. Standard output is never closed.
class OpenedOutput {
 public:
  OpenedOutput(OpenedOutput&&) noexcept;
  OpenedOutput& operator=(OpenedOutput&&) noexcept;
  OpenedOutput(const OpenedOutput&) = delete;
  OpenedOutput& operator=(const OpenedOutput&) = delete;
  ~OpenedOutput();

  Writer& writer() const { return *writer_; }
  // Ends the output now; later calls do nothing.
  void Close();
  // The file is incomplete for a reason its writer did not see (e.g. the
  // document could not be made): no "wrote" at the close.
  void MarkFailed();
  // The file holds only the first part of what it was meant to (a copy of a
  // stream that broke off): the close says so instead of "wrote".
  void MarkPartial();

  struct File;  // what an open file holds; opaque outside out_builder.cpp

 private:
  friend Result<OpenedOutput> outBuilder(Logger&, std::string_view, std::string_view,
                                         std::optional<std::string_view>);
  OpenedOutput(Writer* w, std::unique_ptr<File> f);

  Writer* writer_ = nullptr;
  std::unique_ptr<File> file_;  // null for standard output
};

// How many outputs of this process could not be created or were closed
// incomplete (no "wrote"), so far.
size_t FailedOutputs();

enum class OpenMode { Truncate, Append };
// Opens the file `path` for writing (created with 0666 before the umask;
// truncated or appended to as `mode` says) and returns its descriptor. A
// named pipe without a reader fails at once instead of blocking the run.
Result<int> OpenOutputFile(const std::string& path, OpenMode mode);

// Opens the output named by path pattern `pattern` ("%T" → local time
// YYYYMMDD_HHMMSS, "%H" → `commitHash` when given, ".gz" suffix → gzip, "-" →
// standard output). `name` ("csv-out", "json-out", "copy-out", "junit-out",
// "md-out") is used in the "wrote" log line and names the output in the
// message logged, with the error returned, when the file cannot be created.
Result<OpenedOutput> outBuilder(Logger& log, std::string_view pattern, std::string_view name,
                                std::optional<std::string_view> commitHash);

}  // namespace plumet
