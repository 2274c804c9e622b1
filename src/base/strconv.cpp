// SPDX-License-Identifier: MIT
#include "base/strconv.h"

#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace plumet {

Result<int64_t> ParseInt(std::string_view s, int bitSize, std::string_view func) {
  auto fail = [&](std::string_view why) {
    return Fail(ErrorKind::parse, fmt::format("strconv.{}: parsing {}: {}", func, Quote(s), why));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // The whole text is checked before its value, so that a bad character
  // wins over a range error wherever it stands.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // The magnitude may reach 2^(bitSize-1) for a negative value only. Once
  // past it the value is out of range whatever digits follow; checking
  // before each step keeps n * 10 + 9 inside 64 bits.
  const uint64_t limit = uint64_t{1} << (bitSize - 1);
  uint64_t n = 0;
  for (char c : digits) {
    if (n > limit / 10) return fail("value out of range");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > limit) return fail("value out of range");
  }
  if (!neg && n == limit) return fail("value out of range");
  // Unsigned negation: -2^63 has no positive counterpart in int64.
  return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
}

Result<bool> parseBool(std::string_view x) {
  std::string lower = ToLower(x);
  if (lower == "1" || lower == "t" || lower == "true") return true;
  if (lower == "0" || lower == "f" || lower == "false") return false;
  return Fail(ErrBadBool());
}

}  // namespace plumet
