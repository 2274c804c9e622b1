// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/instant.h"

namespace plumet {
int64_t Instant::Sub(const Instant&) const {
  return 0;
}
Instant Instant::Add(int64_t) const {
  return *this;
}
Instant Instant::InLocal() const {
  return *this;
}
Instant Now() {
  return {};
}
Instant FromUnixLocal(int64_t s, int32_t n) {
  return Instant{s, n, 0};
}
Instant FromUnixUTC(int64_t s, int32_t n) {
  return Instant{s, n, 0};
}
Civil ToCivil(const Instant&) {
  return {};
}
Result<Instant> ParseRFC3339(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<std::string> FormatRFC3339Nano(const Instant&) {
  return Fail(ErrorKind::generic, "not implemented");
}
bool AppendRFC3339Nano(std::string&, const Instant&) {
  return false;
}
std::string FormatRFC3339Millis(const Instant&) {
  return {};
}
std::string timestampString(const Instant&) {
  return {};
}
std::string FormatClassicLogTime(const Instant&) {
  return {};
}
Result<Instant> ParseDate(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
std::string FormatDate(const Instant&) {
  return {};
}
}  // namespace plumet
