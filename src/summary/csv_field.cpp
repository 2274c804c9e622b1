// SPDX-License-Identifier: MIT
#include "summary/csv_field.h"

#include "base/quote.h"

namespace plumet {

namespace {

bool fieldNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  // A plain loop: find_first_of searches the four bytes once per byte.
  for (char c : f) {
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
