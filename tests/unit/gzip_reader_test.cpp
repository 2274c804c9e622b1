// SPDX-License-Identifier: MIT
// The gzip reader with and without its own thread, on headers with every
// optional field and on members that end anywhere in a read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/gzip.h"
#include "support/testutil.h"

namespace plumet {
namespace {

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "{\"Action\":\"output\",\"Test\":\"TestX" + std::to_string(i * 7919 % 1000) + "\"}\n";
  }
  s.resize(n);
  return s;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A member whose header has an extra field, a name, a comment and a header
// CRC (`crcDelta` added to it).
std::string fullHeaderMember(const std::string& data, int crcDelta = 0) {
  std::string h("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);
  h += std::string("\x04\0ab\xff\x01", 6);  // extra field of 4 bytes
  h += std::string("name.json\0", 10);
  h += std::string("a comment\0", 10);
  const uLong c = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  const auto crc16 = static_cast<uint16_t>((c & 0xffff) + static_cast<unsigned>(crcDelta));
  h += static_cast<char>(crc16 & 0xff);
  h += static_cast<char>(crc16 >> 8);
  const uLong dc =
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return h + testing::Deflate(data, -MAX_WBITS) + le32(static_cast<uint32_t>(dc)) +
         le32(static_cast<uint32_t>(data.size()));
}

std::pair<std::string, std::string> readAll(const std::string& gz, size_t chunk, bool thread) {
  testing::StringReader src(gz, chunk);
  auto r = GzipReader::Open(src, thread);
  if (!r) return {"", "open: " + r.error().message()};
  std::string out, buf(1 << 18, '\0');
  while (true) {
    auto n = (*r)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return {out, n.error().message()};
    if (*n == 0) return {out, ""};
    out.append(buf.data(), *n);
  }
}

TEST(GzipReaderModes, MembersHeadersAndEndsAlike) {
  const std::string a = text(300000), b = text(70001);
  const std::string first = fullHeaderMember(a);
  const std::string two = first + fullHeaderMember(b);
  struct Case {
    std::string name, input, want, err;
  } cases[] = {
      {"two members, every header field", two, a + b, ""},
      {"header CRC wrong", fullHeaderMember(a, 1), "", "open: gzip: invalid header"},
      {"second header CRC wrong", first + fullHeaderMember(b, 1), a, "gzip: invalid header"},
      {"cut inside the second header", two.substr(0, first.size() + 20), a, "unexpected EOF"},
      {"zero bytes after the member", first + std::string(10, '\0'), a, "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{4093}, size_t{5}}) {
      for (bool thread : {true, false}) {
        auto [got, err] = readAll(c.input, chunk, thread);
        EXPECT_EQ(err, c.err) << c.name << " chunk " << chunk << " thread " << thread;
        EXPECT_TRUE(got == c.want)
            << c.name << " chunk " << chunk << " thread " << thread << ": " << got.size();
      }
    }
  }
}

TEST(GzipReaderModes, MemberEndsAtEveryPlaceOfARead) {
  // The end of the first member's data falls at every offset of the reads
  // around it, so that the bytes taken past it are given back at each.
  const std::string a = text(5000), b = text(300);
  const std::string gz = fullHeaderMember(a) + fullHeaderMember(b);
  for (size_t chunk = 1; chunk <= 24; ++chunk) {
    auto [got, err] = readAll(gz, chunk, chunk % 2 == 0);
    EXPECT_EQ(err, "") << chunk;
    EXPECT_TRUE(got == a + b) << chunk;
  }
}

}  // namespace
}  // namespace plumet
