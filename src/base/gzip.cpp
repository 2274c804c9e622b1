// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/gzip.h"

namespace plumet {
struct GzipReader::Impl {};
struct GzipWriter::Impl {};
Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader&) {
  return Fail(ErrorKind::generic, "not implemented");
}
GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::~GzipReader() = default;
Result<size_t> GzipReader::Read(std::span<char>) {
  return Fail(ErrorKind::generic, "not implemented");
}
GzipWriter::GzipWriter(Writer&) {}
GzipWriter::~GzipWriter() = default;
Status GzipWriter::Write(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status GzipWriter::Close() {
  return Fail(ErrorKind::generic, "not implemented");
}
}  // namespace plumet
