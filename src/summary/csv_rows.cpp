// SPDX-License-Identifier: MIT
#include "summary/csv_rows.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "summary/csv_field.h"

namespace plumet {

void AppendStatsRowPrefix(std::string& out, std::string_view pkg) {
  AppendCSVField(out, pkg);
  out += ',';
}

void AppendStatsRow(std::string& out, std::string_view prefix, std::string_view name,
                    std::string_view result, double seconds) {
  out += prefix;
  AppendCSVField(out, name);
  out += ',';
  AppendCSVField(out, result);
  out += ',';
  AppendSeconds(out, seconds);
  out += '\n';
}

size_t FormatSeconds(char (&buf)[64], double v) {
  // Exact for the usual values: v = m * 2^e, and v * 1000 rounded half to
  // even is computed from m * 1000, which fits in 64 bits.
  if (v >= 0 && !std::signbit(v) && v < 1e12) {
    const auto bits = std::bit_cast<uint64_t>(v);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = biased == 0 ? frac : frac | (uint64_t{1} << 52);
    const int e = (biased == 0 ? 1 : biased) - 1075;
    const uint64_t n = m * 1000;
    uint64_t q = 0;
    if (e >= 0) {
      q = n << e;
    } else if (e > -64) {
      const int s = -e;
      q = n >> s;
      const uint64_t rem = n & ((uint64_t{1} << s) - 1);
      const uint64_t half = uint64_t{1} << (s - 1);
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, q / 1000);
    const auto f = static_cast<unsigned>(q % 1000);
    *r.ptr++ = '.';
    *r.ptr++ = static_cast<char>('0' + f / 100);
    *r.ptr++ = static_cast<char>('0' + f / 10 % 10);
    *r.ptr++ = static_cast<char>('0' + f % 10);
    return static_cast<size_t>(r.ptr - buf);
  }
  // Fixed with three decimals, rounded as printf's "%0.3f" rounds (both give
  // the exact decimal value, ties to even), and cut at 63 bytes as the column
  // has always been.
  char secs[400];
  auto end = std::to_chars(secs, secs + sizeof secs, v, std::chars_format::fixed, 3);
  const size_t n = std::min<size_t>(static_cast<size_t>(end.ptr - secs), 63);
  std::memcpy(buf, secs, n);
  return n;
}

void AppendSeconds(std::string& out, double v) {
  char buf[64];
  out.append(buf, FormatSeconds(buf, v));
}

}  // namespace plumet
