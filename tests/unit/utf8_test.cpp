// SPDX-License-Identifier: MIT
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/quote.h"

using namespace std::literals;

namespace plumet {
namespace {

// Pins down the Unicode rules behind the UTF-8 helpers: which runes count as printable or as
// space, how bytes decode, and how text is lowercased and trimmed. Tests walk tables of inputs and
// report the failing input, escaped through Quote or as a hex code point, so one bad row can be
// found without a debugger. Rows are views over string literals, which live for the whole program,
// so nothing is copied or freed. The tests share no state and can run in any order.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(Utf8Test, IsPrintFollowsGo) {
  // U+0020 is the one space expected to be printable; U+3001 sits right after the rejected
  // ideographic space U+3000.
  for (char32_t r : {U' ', U'a', U'~', U'\u00a1', U'\u00e9', U'\u0478', U'\u20ac', U'\ufffd',
                     U'\U0001f600', U'\u3001'}) {
    // The cast makes std::hex print the code point as a number; C++20 deletes streaming a char32_t
    // to a narrow stream.
    EXPECT_TRUE(IsPrint(r)) << std::hex << uint32_t(r);
  }
  // Surrogates and values above U+10FFFF need numeric casts, since a universal character name
  // cannot spell them.
  for (char32_t r : {U'\0',
                     U'\t',
                     char32_t(0x7f),
                     char32_t(0x80),
                     char32_t(0x9f),
                     U'\u00a0',
                     U'\u00ad',
                     U'\u0378',
                     U'\u2000',
                     U'\u200b',
                     U'\u200e',
                     U'\u2028',
                     U'\u202a',
                     U'\u2060',
                     U'\u2064',
                     U'\u3000',
                     U'\ue000',
                     U'\ufeff',
                     char32_t(0xd800),
                     char32_t(0xdfff),
                     char32_t(0xfffe),
                     char32_t(0xffff),
                     U'\U000f0000',
                     U'\U0010ffff',
                     char32_t(0x110000)}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << uint32_t(r);
  }
}

TEST(Utf8Test, DecodeRune) {
  struct DecodeCase {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  // Malformed input must give U+FFFD with size 1, however many bytes look related: E0 80 AF
  // consumes only E0, so a caller resumes at 80. Size is what separates an error from a real
  // U+FFFD, which has size 3. The sv suffix keeps "\0" one byte long instead of empty.
  const DecodeCase cases[] = {
      {"a"sv, U'a', 1},
      {"\0"sv, 0, 1},
      {"\u00e9x"sv, 0xe9, 2},
      {"\u20ac"sv, 0x20ac, 3},
      {"\U0001f600"sv, 0x1f600, 4},
      {"\U0010ffff"sv, 0x10ffff, 4},
      {"\xff"sv, 0xfffd, 1},
      {"\x80"sv, 0xfffd, 1},
      {"\xc3"sv, 0xfffd, 1},              // truncated
      {"\xc3("sv, 0xfffd, 1},             // bad continuation
      {"\xc0\xaf"sv, 0xfffd, 1},          // overlong
      {"\xe0\x80\xaf"sv, 0xfffd, 1},      // overlong
      {"\xed\xa0\x80"sv, 0xfffd, 1},      // surrogate
      {"\xf0\x80\x80\xaf"sv, 0xfffd, 1},  // overlong
      {"\xf4\x90\x80\x80"sv, 0xfffd, 1},  // above U+10FFFF
      {"\xef\xbf\xbd"sv, 0xfffd, 3},      // U+FFFD itself
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(uint32_t(d.rune), uint32_t(c.rune)) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

// Expected texts are Go's strings.ToLower; invalid bytes are kept as they are.
TEST(Utf8Test, ToLower) {
  // Lowercasing can change the byte length: İ shrinks from two bytes to one, ẞ from three to two.
  // The last literals are split because a hex escape takes every hex digit after it, so \xffB
  // would be read as one escape.
  const Case cases[] = {
      {"ABC xyz 123"sv, "abc xyz 123"sv},
      {"ÀÉÎÕÜ Ÿ"sv, "àéîõü ÿ"sv},
      {"ĀĂĄĆ Ł Ŋ Ž"sv, "āăąć ł ŋ ž"sv},
      {"ΑΒΓ ΣΩ Ά"sv, "αβγ σω ά"sv},
      {"АБВ ЁЖЯ Ѐ"sv, "абв ёжя ѐ"sv},
      {"İstanbul"sv, "istanbul"sv},
      {"Kelvin"sv, "kelvin"sv},
      {"Ångstrom"sv, "ångstrom"sv},
      {"ǅ ǈ ǋ"sv, "ǆ ǉ ǌ"sv},
      {"ẞ"sv, "ß"sv},
      {"Ａ"sv, "ａ"sv},
      {"𐐀"sv, "𐐨"sv},
      {"ß ß"sv, "ß ß"sv},
      {"MiXeD ünïcödé"sv, "mixed ünïcödé"sv},
      {"A\xff"
       "B\xc3"sv,
       "a\xff"
       "b\xc3"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  }
}

// Expected texts are Go's strings.TrimSpace.
TEST(Utf8Test, TrimSpace) {
  // Octal escapes stop after three digits, so following text cannot be absorbed. Trimming works on
  // whole runes: \302\240, \302\205 and \343\200\200 go, while a lone \240 or a cut-off \302
  // stays.
  const Case cases[] = {
      {"  a b  "sv, "a b"sv},
      {"\011\012\013\014\015 x \015\012"sv, "x"sv},
      {"\302\240\302\205y\343\200\200"sv, "y"sv},
      {"\342\200\200\342\200\212 z \342\200\257\342\201\237"sv, "z"sv},
      {"\342\200\213not\342\200\213"sv, "\342\200\213not\342\200\213"sv},
      {"\341\232\200q\342\200\250\342\200\251"sv, "q"sv},
      {""sv, ""sv},
      {"   "sv, ""sv},
      {"\240x\240"sv, "\240x\240"sv},
      {"x\302"sv, "x\302"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(Utf8Test, UnicodeSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(r)) << std::hex << uint32_t(r);
  }
  // Near misses: U+200B directly follows the last accepted space of its block, U+200A.
  for (char32_t r :
       {U'\0', U'x', U'\u001c', U'\u00ad', U'\u180e', U'\u200b', U'\u2060', U'\ufeff'}) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << std::hex << uint32_t(r);
  }
  EXPECT_TRUE(StartsWithUnicodeSpace(" x"));
  EXPECT_TRUE(StartsWithUnicodeSpace("\u3000x"));
  EXPECT_FALSE(StartsWithUnicodeSpace(""));
  EXPECT_FALSE(StartsWithUnicodeSpace("x "));
  EXPECT_FALSE(StartsWithUnicodeSpace("\xa0"));  // a lone byte, not U+00A0
}

// Encoding and decoding agree at every length boundary, from both ends.
TEST(Utf8Test, AppendRuneRoundTrips) {
  for (char32_t r : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\ufffd', U'\uffff',
                     U'\U00010000', U'\U0010ffff'}) {
    // The leading x shows that AppendRune keeps existing text and that DecodeLastRune stops at the
    // rune's first byte. For U+0800, s holds four bytes and both sizes must be 3.
    std::string s = "x";
    AppendRune(s, r);
    DecodedRune d = DecodeRune(std::string_view(s).substr(1));
    EXPECT_EQ(uint32_t(d.rune), uint32_t(r));
    EXPECT_EQ(d.size, s.size() - 1);
    DecodedRune last = DecodeLastRune(s);
    EXPECT_EQ(uint32_t(last.rune), uint32_t(r));
    EXPECT_EQ(last.size, s.size() - 1);
  }
  EXPECT_EQ(uint32_t(LowerRune(U'\u0130')), uint32_t(U'i'));
  EXPECT_EQ(uint32_t(LowerRune(U'\u0131')), uint32_t(U'\u0131'));  // has no lower case
}

}  // namespace
}  // namespace plumet
