// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/store.h"

namespace plumet::server {

// A summary document read into the form the store ingests. The texts in
// `doc` refer to storage this object owns, so it must outlive their use.
class ParsedDocument {
 public:
  ParsedDocument();
  ~ParsedDocument();
  ParsedDocument(ParsedDocument&&) noexcept;
  ParsedDocument& operator=(ParsedDocument&&) noexcept;

  IngestDoc doc;
  size_t tests = 0;

 private:
  friend Result<ParsedDocument> ParseSummaryDocument(std::string body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads `body`, one summary document (member order free, unknown members
// ignored), and fills the digest with the SHA-256 of its bytes. A body that
// is no summary document fails with kind parse and a one-line reason.
Result<ParsedDocument> ParseSummaryDocument(std::string body);

// Inflates a gzip `body` into at most `limit` bytes; a larger result fails.
Result<std::string> GunzipLimited(std::string_view body, size_t limit);

// True when `body` starts with the gzip magic bytes.
bool LooksGzipped(std::string_view body);

// The 32 raw bytes of the SHA-256 of `data`.
std::string Sha256(std::string_view data);

}  // namespace plumet::server
