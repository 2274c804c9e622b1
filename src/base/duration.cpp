// SPDX-License-Identifier: MIT
#include "base/duration.h"

#include <cstring>

namespace plumet {
namespace {

// Writes the fraction v / 10^prec (".125") before `w`, without trailing
// zeros and without the point when the fraction is zero; leaves the integer
// part in `v`.
char* putFrac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = char(v % 10);
    print = print || digit != 0;
    if (print) *--w = char('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* putInt(char* w, uint64_t v) {
  do {
    *--w = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

}  // namespace

// Built backwards into a fixed buffer, as Go's time.Duration.String does;
// the longest text is "-2562047h47m16.854775808s".
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also handles the int64 minimum.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  constexpr uint64_t kSecond = 1'000'000'000;

  *--w = 's';
  if (u < kSecond) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;
      std::memcpy(w, "\xC2\xB5", 2);  // U+00B5 MICRO SIGN
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFrac(w, u, prec);
    w = putInt(w, u);
  } else {
    w = putFrac(w, u, 9);
    w = putInt(w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInt(w, u % 60);
      u /= 60;
      if (u > 0) {  // hours; days would have varying lengths
        *--w = 'h';
        w = putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace plumet
