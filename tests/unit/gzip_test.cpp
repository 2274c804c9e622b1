// SPDX-License-Identifier: MIT
#include "base/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/testutil.h"

namespace plumet {
namespace {

// Closing is what finishes the stream. For empty data the loop makes no Write call at all, so
// Close alone has to yield a complete member; the empty member between two others further down
// depends on this.
std::string compress(std::string_view data, size_t piece = 1 << 20) {
  StringWriter sink;
  GzipWriter w(sink);
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(w.Write(data.substr(i, piece)).has_value());
  }
  EXPECT_TRUE(w.Close().has_value());
  return sink.str();
}

// Reads everything; returns the data read and the error text ("" at a clean end).
std::pair<std::string, std::string> decompress(const std::string& gz, size_t srcChunk = 1 << 20,
                                               size_t readSize = 4096) {
  // srcChunk bounds what the source hands over per read and readSize what is asked of the reader,
  // so each test can place input and output boundaries independently.
  testing::StringReader src(gz, srcChunk);
  auto r = GzipReader::Open(src);
  if (!r) return {"", "open: " + r.error().message()};
  std::string out;
  std::string buf(readSize, '\0');
  while (true) {
    auto n = (*r)->Read(std::span<char>(buf.data(), buf.size()));
    // The data gathered so far goes back together with the error, which lets the damage tests
    // check what was delivered before it. A result of zero bytes is the clean end.
    if (!n) return {out, n.error().message()};
    if (*n == 0) return {out, ""};
    out.append(buf.data(), *n);
  }
}

// The same size and seed give the same bytes on each run, as std::mt19937's sequence is fixed by
// the standard. The last piece usually overshoots n and is cut by the final resize.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  // Half text-like (compressible), half random bytes.
  while (s.size() < n) {
    if (rng() % 2 == 0) {
      s += "{\"Action\":\"output\",\"Package\":\"example.com/p\",\"Output\":\"=== RUN   Test" +
           std::to_string(rng() % 1000) + "\\n\"}\n";
    } else {
      for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  s.resize(n);
  return s;
}

TEST(GzipWriter, HeaderBytes) {
  std::string gz = compress("hello\n");
  // 18 bytes are the 10 of the header plus the 8 of the trailer. Stopping here on a shorter result
  // also keeps gz.size() - 8 below from wrapping around.
  ASSERT_GE(gz.size(), 18u);
  // The length is passed because the literal holds zero bytes, where a string built from the bare
  // pointer would end.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  // Trailer: CRC-32 of "hello\n" (0x363a3020) and length 6, little-endian.
  EXPECT_EQ(gz.substr(gz.size() - 8), std::string("\x20\x30\x3a\x36\x06\0\0\0", 8));
}

// The sizes of writes, source reads and reader calls vary separately, so boundaries fall in
// unrelated places. With 1000 bytes in pieces of 7, for example, there are 143 writes and the last
// has 6 bytes.
TEST(GzipRoundTrip, SizesAndChunking) {
  struct Case {
    size_t size;
    size_t writePiece, srcChunk, readSize;
  } cases[] = {
      {0, 1, 1, 1},
      {1, 1, 1, 1},
      {1000, 7, 1, 3},
      {300000, 4096, 5000, 1 << 16},
      {3000000, 1 << 20, 1 << 18, 1 << 18},
  };
  for (const Case& c : cases) {
    std::string data = sample(c.size, static_cast<unsigned>(c.size));
    auto [got, err] = decompress(compress(data, c.writePiece), c.srcChunk, c.readSize);
    EXPECT_EQ(err, "") << c.size;
    EXPECT_EQ(got.size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping megabytes of binary data into the
    // test log.
    EXPECT_TRUE(got == data) << c.size;
  }
}

TEST(GzipRoundTrip, SystemGzipReadsOursAndWeReadIts) {
  testing::TempDir dir;
  std::string data = sample(200000, 7);
  dir.Write("ours.gz", compress(data));
  testing::RunResult r = testing::RunCommand({"gzip", "-dc", dir.Path("ours.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data);

  // gzip stores the file name in its header, which must be skipped.
  dir.Write("theirs", data);
  // gzip replaces the file with theirs.gz, which is why the compressed bytes are read back under
  // that name.
  r = testing::RunCommand({"gzip", "-9", dir.Path("theirs")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto [got, err] = decompress(dir.Read("theirs.gz"), 1000);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(got == data);
}

// The empty member in the middle must not surface as a zero-byte read, since decompress would take
// that for the end and lose "second". With reads of 2 bytes, the 6 of "first\n" also end exactly
// on a read boundary.
TEST(GzipReader, ConcatenatedMembersReadAsOne) {
  std::string gz = compress("first\n") + compress("") + compress("second\n");
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    auto [got, err] = decompress(gz, chunk, 2);
    EXPECT_EQ(got, "first\nsecond\n");
    EXPECT_EQ(err, "");
  }
}

// Open itself reads the first header, so these errors come before any Read. A source with no bytes
// is a plain EOF, while one that stops inside the header is an unexpected EOF.
TEST(GzipReader, OpenFailures) {
  std::string gz = compress("data");
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "open: EOF"},
      {"plain text, not compressed\n", "open: gzip: invalid header"},
      {std::string("\x1f\x8b\x07\0\0\0\0\0\0\xff", 10) + "xxxx", "open: gzip: invalid header"},
      {"\x1f", "open: unexpected EOF"},
      {gz.substr(0, 6), "open: unexpected EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decompress(c.input).second, c.want) << ::testing::PrintToString(c.input);
  }
}

TEST(GzipReader, DamageFoundWhileReading) {
  std::string data = sample(100000, 3);
  std::string gz = compress(data);
  // Returns a damaged copy and leaves gz intact, so the cases do not affect one another.
  auto flip = [&](size_t at, char mask) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ mask);
    return d;
  };
  std::string badBlockType = gz;
  // Byte 10 is the first after the header. Its lowest bit marks the final block and the next two
  // hold the block type, so OR with 0x06 sets both type bits.
  badBlockType[10] = static_cast<char>(badBlockType[10] | 0x06);  // block type 3 is invalid
  // The trailer is the CRC followed by the length, so size - 8 hits the CRC's first byte and size
  // - 1 the length's last. Cutting 3 bytes leaves 5 of the trailer's 8.
  struct Case {
    std::string name, input, wantErr;
    bool allData;  // everything was delivered before the error
  } cases[] = {
      {"crc", flip(gz.size() - 8, 0x01), "gzip: invalid checksum", true},
      {"length", flip(gz.size() - 1, 0x01), "gzip: invalid checksum", true},
      {"no trailer", gz.substr(0, gz.size() - 8), "unexpected EOF", true},
      {"half trailer", gz.substr(0, gz.size() - 3), "unexpected EOF", true},
      {"truncated data", gz.substr(0, gz.size() / 2), "unexpected EOF", false},
      {"garbage member", gz + "trailing junk", "gzip: invalid header", true},
      {"partial member", gz + std::string("\x1f\x8b\x08", 3), "unexpected EOF", true},
      {"bad block", badBlockType, "flate: corrupt input before offset ", false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{17}}) {
      auto [got, err] = decompress(c.input, chunk);
      EXPECT_THAT(err, ::testing::StartsWith(c.wantErr)) << c.name;
      // An expected text that ends in a blank is only a prefix; the message must go on after it
      // with the offset.
      if (c.wantErr.ends_with(" ")) {
        EXPECT_GT(err.size(), c.wantErr.size()) << c.name;
      }
      if (c.allData) {
        EXPECT_TRUE(got == data) << c.name << ": " << got.size();
      } else {
        // How much arrives before the error is left open, but whatever does arrive must be a true
        // beginning of the data.
        EXPECT_TRUE(data.starts_with(got)) << c.name;
      }
    }
  }
}

TEST(GzipReader, ErrorsStickAndSourceErrorsPass) {
  // Only the trailer is cut off, so the header opens and the data decodes in full. The source's
  // error then appears where the trailer should be, and must come through as it is, not as an
  // unexpected EOF.
  std::string gz = compress("abc");
  testing::StringReader src(gz.substr(0, gz.size() - 8), 1 << 20,
                            "read capture: input/output error");
  auto r = GzipReader::Open(src);
  ASSERT_TRUE(r.has_value());
  char buf[16];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abc");
  // The second round shows that the reader keeps reporting the same error once it has failed.
  for (int i = 0; i < 2; ++i) {
    auto e = (*r)->Read(buf);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "read capture: input/output error");
  }
}

TEST(GzipWriter, FailuresReported) {
  auto bad = testing::FakeWriter::Failing("write x: no space");
  GzipWriter w(bad);
  auto first = w.Write("small");  // the header goes out at once
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "write x: no space");
  auto c = w.Close();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "write x: no space");

  // A writer closed without any Write still leaves a readable, empty member, and the refused late
  // Write must not spoil it.
  StringWriter sink;
  GzipWriter ok(sink);
  EXPECT_TRUE(ok.Close().has_value());
  EXPECT_FALSE(ok.Write("late").has_value());
  EXPECT_EQ(decompress(sink.str()).second, "");
}

}  // namespace
}  // namespace plumet
