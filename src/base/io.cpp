// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/io.h"

namespace plumet {
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  fd_ = o.Release();
  return *this;
}
UniqueFd::~UniqueFd() = default;
Status UniqueFd::Close() {
  return {};
}
Result<size_t> FdReader::Read(std::span<char>) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status FdWriter::Write(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status StdoutWriter::Write(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
StdoutWriter& Stdout() {
  static StdoutWriter w;
  return w;
}
Writer& Stderr() {
  return Stdout();
}
}  // namespace plumet
