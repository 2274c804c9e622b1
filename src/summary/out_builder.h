// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "run/test_ob.h"

namespace plumet {

// An opened output: the writer and its close function. The close function is
// never empty (it does nothing for standard output) and is called exactly
// once, after the last write.
struct OpenedOutput {
  Writer* writer = nullptr;
  std::function<void()> close;
  std::shared_ptr<void> owner;  // keeps the file and gzip stream alive
};

// The close function that does nothing: standard output, and after a failure.
void nop();

// Opens the output named by path pattern `pattern` ("%T" → local time
// YYYYMMDD_HHMMSS, "%H" → commit hash of ob.gitStatus, ".gz" suffix → gzip,
// "-" → standard output). `name` ("csv-out", "json-out", "copy-out") is used
// in the "wrote" log line. Logs and returns the error when the file cannot be
// created.
Result<OpenedOutput> outBuilder(const testOb& ob, Logger& log, std::string_view pattern,
                                std::string_view name);

}  // namespace plumet
