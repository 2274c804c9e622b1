// SPDX-License-Identifier: MIT
//
// A reader of the deflate block structure (RFC 1951, section 3.2): it decodes
// every block header and every Huffman code to find where each block ends,
// but keeps none of the data, so it costs a fraction of inflating.
#include "base/deflate_walk.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plumet {
namespace {

// Bits in the order deflate packs them: from the least significant bit of
// each byte on. Reads past the end give zero bits; Past tells.
class BitIn {
 public:
  BitIn(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  // The next k (at most 24) bits.
  uint32_t Peek(unsigned k) const {
    const size_t byte = pos_ >> 3;
    uint64_t w = 0;
    if (byte + 8 <= n_ && std::endian::native == std::endian::little) {
      std::memcpy(&w, p_ + byte, 8);
    } else {
      for (size_t i = 0; i < 8 && byte + i < n_; ++i) w |= uint64_t{p_[byte + i]} << (8 * i);
    }
    return static_cast<uint32_t>((w >> (pos_ & 7)) & ((uint64_t{1} << k) - 1));
  }
  uint32_t Take(unsigned k) {
    const uint32_t v = Peek(k);
    pos_ += k;
    return v;
  }
  void Skip(unsigned k) { pos_ += k; }
  void AlignToByte() { pos_ = (pos_ + 7) & ~uint64_t{7}; }
  uint64_t Pos() const { return pos_; }
  bool Past() const { return pos_ > uint64_t{8} * n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  uint64_t pos_ = 0;
};

// A canonical Huffman code as one lookup table indexed by the next maxLen
// bits; an entry is symbol << 4 | code length, 0 where no code starts.
class Huffman {
 public:
  // False for lengths that over-subscribe the code space.
  bool Build(const uint8_t* lens, size_t n) {
    std::array<unsigned, 16> count{};
    maxLen_ = 0;
    for (size_t s = 0; s < n; ++s) {
      if (lens[s] > 15) return false;
      ++count[lens[s]];
      if (lens[s] > maxLen_) maxLen_ = lens[s];
    }
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      left = left * 2 - static_cast<int>(count[len]);
      if (left < 0) return false;
    }
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    count[0] = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    table_.assign(size_t{1} << maxLen_, 0);
    for (size_t s = 0; s < n; ++s) {
      const unsigned len = lens[s];
      if (len == 0) continue;
      const unsigned c = next[len]++;
      unsigned rev = 0;
      for (unsigned i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
      const auto entry = static_cast<uint16_t>(s << 4 | len);
      for (size_t i = rev; i < table_.size(); i += size_t{1} << len) table_[i] = entry;
    }
    return true;
  }

  // The next symbol, or -1 where no code matches.
  int Decode(BitIn& in) const {
    const uint16_t e = table_[in.Peek(maxLen_)];
    if ((e & 15) == 0) return -1;
    in.Skip(e & 15u);
    return e >> 4;
  }

 private:
  std::vector<uint16_t> table_;
  unsigned maxLen_ = 0;
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct FixedCodes {
  Huffman lit, dist;
  FixedCodes() {
    uint8_t lens[288];
    std::memset(lens, 8, 144);
    std::memset(lens + 144, 9, 112);
    std::memset(lens + 256, 7, 24);
    std::memset(lens + 280, 8, 8);
    lit.Build(lens, 288);
    std::memset(lens, 5, 30);
    dist.Build(lens, 30);
  }
};

// Skips the coded data of one block up to and including its end code.
bool skipCodes(BitIn& in, const Huffman& lit, const Huffman& dist) {
  while (!in.Past()) {
    const int sym = lit.Decode(in);
    if (sym < 256) {
      if (sym < 0) return false;
      continue;
    }
    if (sym == 256) return true;
    if (sym > 285) return false;
    in.Skip(kLengthExtra[sym - 257]);
    const int d = dist.Decode(in);
    if (d < 0 || d > 29) return false;
    in.Skip(d < 4 ? 0u : static_cast<unsigned>(d / 2 - 1));
  }
  return false;
}

// Reads the code lengths of a dynamic block and builds its two codes.
bool readDynamic(BitIn& in, Huffman& lit, Huffman& dist) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned nlit = in.Take(5) + 257, ndist = in.Take(5) + 1, nclen = in.Take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t clens[19] = {};
  for (unsigned i = 0; i < nclen; ++i) clens[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
  Huffman cl;
  if (!cl.Build(clens, 19)) return false;
  uint8_t lens[286 + 30];
  const unsigned total = nlit + ndist;
  unsigned n = 0;
  while (n < total) {
    if (in.Past()) return false;
    const int sym = cl.Decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lens[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t val = 0;
    unsigned rep;
    if (sym == 16) {
      if (n == 0) return false;
      val = lens[n - 1];
      rep = 3 + in.Take(2);
    } else if (sym == 17) {
      rep = 3 + in.Take(3);
    } else {
      rep = 11 + in.Take(7);
    }
    if (n + rep > total) return false;
    std::memset(lens + n, val, rep);
    n += rep;
  }
  if (lens[256] == 0) return false;
  return lit.Build(lens, nlit) && dist.Build(lens + nlit, ndist);
}

}  // namespace

bool MakeDeflateNonFinal(std::string& raw) {
  static const FixedCodes fixed;
  BitIn in(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  Huffman lit, dist;
  uint64_t finalBit = 0;
  while (true) {
    const uint64_t head = in.Pos();
    const bool last = in.Take(1) == 1;
    const unsigned type = in.Take(2);
    if (type == 0) {
      in.AlignToByte();
      const uint32_t len = in.Take(16), nlen = in.Take(16);
      if ((len ^ 0xffffu) != nlen) return false;
      in.Skip(len * 8);
    } else if (type == 1) {
      if (!skipCodes(in, fixed.lit, fixed.dist)) return false;
    } else if (type == 2) {
      if (!readDynamic(in, lit, dist) || !skipCodes(in, lit, dist)) return false;
    } else {
      return false;
    }
    if (in.Past()) return false;
    if (last) {
      finalBit = head;
      break;
    }
  }
  const uint64_t end = in.Pos();
  if ((end + 7) / 8 != raw.size()) return false;
  raw[finalBit / 8] = static_cast<char>(raw[finalBit / 8] & ~(1 << (finalBit % 8)));
  // Three zero bits (a stored block, not the last), zero bits up to the byte
  // boundary, then its lengths: 0 and its complement.
  const size_t b = end / 8;
  const unsigned r = end % 8;
  if (r == 0) {
    raw.resize(b);
    raw.push_back('\0');
  } else {
    raw.resize(b + 1);
    raw[b] = static_cast<char>(raw[b] & ((1u << r) - 1));
    if (r > 5) raw.push_back('\0');
  }
  raw.append("\x00\x00\xff\xff", 4);
  return true;
}

}  // namespace plumet
