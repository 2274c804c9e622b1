// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/quote.h"

namespace plumet {
std::string Quote(std::string_view s) {
  return std::string(s);
}
void AppendQuoted(std::string& out, std::string_view s) {
  out.append(s);
}
bool IsUnicodeSpace(char32_t) {
  return false;
}
std::string_view TrimSpace(std::string_view s) {
  return s;
}
bool StartsWithUnicodeSpace(std::string_view) {
  return false;
}
std::string ToLower(std::string_view s) {
  return std::string(s);
}
DecodedRune DecodeRune(std::string_view) {
  return {0xFFFD, 1};
}
bool IsPrint(char32_t) {
  return true;
}
}  // namespace plumet
