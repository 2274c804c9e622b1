// SPDX-License-Identifier: MIT
#include "base/json_out.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace plumet {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out unchanged; everything else below 0x80 needs
// an escape. Bytes from 0x80 up are checked as UTF-8 separately. Only the
// document form escapes '<', '>' and '&'.
constexpr std::array<bool, 128> makeSafe(JSONStringStyle style) {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = safe['\\'] = false;
  if (style == JSONStringStyle::Document) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafeDocument = makeSafe(JSONStringStyle::Document);
constexpr std::array<bool, 128> kSafeLog = makeSafe(JSONStringStyle::Log);

void appendAsciiEscape(std::string& out, unsigned char c, JSONStringStyle style) {
  out.push_back('\\');
  switch (c) {
    case '"':
    case '\\':
      out.push_back(char(c));
      return;
    case '\b':
    case '\f':
      if (style == JSONStringStyle::Document) {
        out.push_back(c == '\b' ? 'b' : 'f');
        return;
      }
      break;
    case '\n':
      out.push_back('n');
      return;
    case '\r':
      out.push_back('r');
      return;
    case '\t':
      out.push_back('t');
      return;
    default:
      break;
  }
  out.append("u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

// Eight bytes at a time: a word whose bytes all go out unchanged is skipped
// whole. The tests below find whether any byte of the word matches, exactly.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr uint64_t hasByte(uint64_t x, unsigned char c) {
  const uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighs;
}
bool wordSafe(const char* p, JSONStringStyle style) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if ((x & kHighs) != 0) return false;
  // No byte below 0x20, '"' or '\\'.
  uint64_t bad = ((x - kOnes * 0x20) & ~x & kHighs) | hasByte(x, '"') | hasByte(x, '\\');
  if (style == JSONStringStyle::Document)
    bad |= hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
  return bad == 0;
}

void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style) {
  const std::array<bool, 128>& safe = style == JSONStringStyle::Document ? kSafeDocument : kSafeLog;
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && wordSafe(s.data() + i, style)) i += 8;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      appendAsciiEscape(out, c, style);
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i += d.size;
    } else {
      i += d.size;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Same text as Go's encoding/json for a float64: shortest round-trip digits,
// plain between 1e-6 and 1e21, exponent form outside with "e-07" cut to "e-7".
// The plain form is laid out from the shortest digits by hand: to_chars'
// fixed form would print large integers exactly (1.2345678901234567e19 as
// 12345678901234567168) where Go pads the shortest digits with zeros.
void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = size_t(r.ptr - buf);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // buf holds [-]d[.ddd]e(+|-)dd: collect the digits and the exponent.
  std::string_view text(buf, n);
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  char digits[32];
  size_t nd = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int exp10 = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp10);
  if (text[e + 1] == '-') exp10 = -exp10;
  // The value is 0.digits times 10^point.
  int point = exp10 + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(size_t(-point), '0');
    out.append(digits, nd);
  } else if (size_t(point) >= nd) {
    out.append(digits, nd);
    out.append(size_t(point) - nd, '0');
  } else {
    out.append(digits, size_t(point));
    out.push_back('.');
    out.append(digits + point, nd - size_t(point));
  }
}

}  // namespace plumet
