// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 runes as Go's unicode and unicode/utf8 packages see them: decoding,
// encoding, lower-casing, and the printable and white-space classes.
namespace plumet {

// One decoded rune and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
// Decodes one UTF-8 rune at the start of `s` (non-empty). Returns the rune and
// its length; an invalid sequence gives U+FFFD with length 1.
DecodedRune DecodeRune(std::string_view s);
// The rune that ends `s` (non-empty); an invalid tail gives U+FFFD with
// length 1.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of `r`, a valid rune (not a surrogate, at most
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The simple lower-case mapping of `r` (unicode.ToLower); `r` itself when it
// has none.
char32_t LowerRune(char32_t r);
// Unicode lower-casing of UTF-8 text; invalid bytes are kept.
std::string ToLower(std::string_view s);

// Unicode's printable runes as Go defines them: letters, marks, numbers,
// punctuation, symbols and the ASCII space (no other spaces, controls,
// format characters, surrogates, private-use or unassigned runes).
bool IsPrint(char32_t r);

// True for the Unicode white-space characters: \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t r);
// True when `s` starts with a Unicode white-space character (UTF-8 decoded).
bool StartsWithUnicodeSpace(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace plumet
