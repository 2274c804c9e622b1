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

Result<int64_t> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Fail(ErrorKind::generic, "invalid duration \"" + std::string(text) + "\"");
  };
  if (text == "0") return int64_t{0};
  if (text.empty()) return bad();
  struct Unit {
    std::string_view name;
    double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},  {"\xc2\xb5s", 1e3},
                                    {"\xce\xbcs", 1e3}, {"ms", 1e6},  {"s", 1e9},
                                    {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t i = 0;
    bool digits = false;
    double whole = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      whole = whole * 10 + (rest[i++] - '0');
      digits = true;
    }
    double frac = 0, scale = 1;
    if (i < rest.size() && rest[i] == '.') {
      i++;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        scale /= 10;
        frac += (rest[i++] - '0') * scale;
        digits = true;
      }
    }
    if (!digits) return bad();
    rest.remove_prefix(i);
    // The longest unit name that matches ("ms" before "m").
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return bad();
    rest.remove_prefix(unit->name.size());
    total += (whole + frac) * unit->ns;
  }
  if (total > 9.2e18) return bad();
  return static_cast<int64_t>(total);
}

}  // namespace plumet
