// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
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

 private:
  friend Result<OpenedOutput> outBuilder(Logger&, std::string_view, std::string_view,
                                         std::optional<std::string_view>);
  struct File;
  OpenedOutput(Writer* w, std::unique_ptr<File> f);

  Writer* writer_ = nullptr;
  std::unique_ptr<File> file_;  // null for standard output
};

// Opens the output named by path pattern `pattern` ("%T" → local time
// YYYYMMDD_HHMMSS, "%H" → `commitHash` when given, ".gz" suffix → gzip, "-" →
// standard output). `name` ("csv-out", "json-out", "copy-out") is used in the
// "wrote" log line. Logs and returns the error when the file cannot be
// created.
Result<OpenedOutput> outBuilder(Logger& log, std::string_view pattern, std::string_view name,
                                std::optional<std::string_view> commitHash);

}  // namespace plumet
