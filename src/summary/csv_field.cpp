// SPDX-License-Identifier: MIT
#include "summary/csv_field.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace plumet {

namespace {

// Whether any byte of `x` is `c`; exact.
constexpr uint64_t hasByte(uint64_t x, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & (kOnes * 0x80);
}

bool fieldNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  // Eight bytes at a time, then one by one: find_first_of would search the
  // four bytes once per byte.
  size_t i = 0;
  for (; i + 8 <= f.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, f.data() + i, 8);
    if ((hasByte(x, ',') | hasByte(x, '"') | hasByte(x, '\r') | hasByte(x, '\n')) != 0) return true;
  }
  for (; i < f.size(); ++i) {
    const char c = f[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Printable ASCII is never a space; only the rest needs decoding.
  const auto c0 = static_cast<unsigned char>(f[0]);
  if (c0 > ' ' && c0 < 0x80) return false;
  return StartsWithUnicodeSpace(f);
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view f) {
  if (!fieldNeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    AppendCSVField(out, f);
  }
  out += '\n';
}

}  // namespace plumet
