// SPDX-License-Identifier: MIT
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace plumet {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// The control bytes with a one-letter escape, and their letters.
constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
constexpr std::string_view kLetters = "abfnrtv";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII needs no decoding: it is kept, backslash-escaped, or a control
    // byte with Go's one-letter escape where it has one and \xXX otherwise.
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(char(c));
      } else if (c >= 0x20 && c < 0x7F) {
        out.push_back(char(c));
      } else if (size_t k = kControls.find(char(c)); k != std::string_view::npos) {
        out.push_back('\\');
        out.push_back(kLetters[k]);
      } else {
        out.append("\\x");
        appendHex(out, c, 2);
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) {  // a byte outside valid UTF-8
      out.append("\\x");
      appendHex(out, c, 2);
    } else if (IsPrint(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      // Not printable: its code point, in four hex digits when it fits.
      out.append("\\u");
      appendHex(out, d.rune, 4);
    } else {
      out.append("\\U");
      appendHex(out, d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace plumet
