// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace plumet {

// "%q": `s` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// for those characters, printable Unicode kept as is, other runes below
// U+10000 as \uXXXX and above as \UXXXXXXXX, control bytes below 0x80 as \xXX,
// and each byte that is not part of valid UTF-8 as \xXX (lowercase hex).
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// True for the Unicode white-space characters: \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True when `s` starts with a Unicode white-space character (UTF-8 decoded).
bool StartsWithUnicodeSpace(std::string_view s);

// Unicode lower-casing of UTF-8 text; invalid bytes are kept.
std::string ToLower(std::string_view s);

// Decodes one UTF-8 rune at the start of `s` (non-empty). Returns the rune and
// its length; an invalid sequence gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace plumet

namespace plumet {
// Unicode's printable runes as Go defines them: letters, marks, numbers,
// punctuation, symbols and the ASCII space (no other spaces, controls,
// format characters, surrogates, private-use or unassigned runes).
bool IsPrint(char32_t r);
}  // namespace plumet
