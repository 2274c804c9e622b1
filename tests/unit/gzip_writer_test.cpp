// SPDX-License-Identifier: MIT
// The block-parallel gzip writer and the deflate walk it joins blocks with.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/deflate_walk.h"
#include "base/gzip.h"
#include "support/testutil.h"

namespace plumet {
namespace {

// Text-like lines mixed with runs of random bytes.
std::string mixed(size_t n, unsigned seed) {
  // One round in four adds 200 random bytes, the others a line of about 30. Random bytes thus make
  // up roughly two thirds of the result, and its compressed size stays large.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (rng() % 4 != 0) {
      s += "pkg/mod" + std::to_string(rng() % 50) + ",TestCase" + std::to_string(rng() % 9000) +
           ",pass,0." + std::to_string(rng() % 1000) + "\n";
    } else {
      for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  s.resize(n);
  return s;
}

// Each stream is changed in place so that another can follow it, then joined with a second one and
// inflated as a whole. The stored case exceeds 65535 bytes, the most one stored block can hold, so
// the walk has to cross several blocks to find the last.
TEST(DeflateWalk, EveryBlockKindJoinsWithTheNextStream) {
  struct Case {
    const char* name;
    int level, strategy;
    size_t size;
  } cases[] = {
      {"stored", 0, Z_DEFAULT_STRATEGY, 200000},
      {"fixed codes", 6, Z_FIXED, 300000},
      {"dynamic codes", 6, Z_DEFAULT_STRATEGY, 700000},
      {"literals only", 6, Z_HUFFMAN_ONLY, 100000},
      {"runs", 6, Z_RLE, 100000},
      {"empty", 6, Z_DEFAULT_STRATEGY, 0},
      {"one byte", 9, Z_DEFAULT_STRATEGY, 1},
  };
  const std::string tail = mixed(5000, 99);
  for (const Case& c : cases) {
    const std::string data = mixed(c.size, static_cast<unsigned>(c.size));
    // Negative window bits select raw deflate, without a zlib header or checksum that would get in
    // the way of joining.
    std::string raw = testing::Deflate(data, -MAX_WBITS, c.level, c.strategy);
    ASSERT_TRUE(MakeDeflateNonFinal(raw)) << c.name;
    // These four bytes are the length and inverted length of an empty stored block. It ends on a
    // byte boundary, so the next stream can simply be appended.
    EXPECT_TRUE(raw.ends_with(std::string("\0\0\xff\xff", 4))) << c.name;
    EXPECT_TRUE(testing::Inflate(raw + testing::Deflate(tail, -MAX_WBITS), -MAX_WBITS) ==
                data + tail)
        << c.name;
  }
}

TEST(DeflateWalk, UnreadableStreamsAreLeftAlone) {
  const std::string raw = testing::Deflate(mixed(50000, 5), -MAX_WBITS);
  std::string badType = raw;
  // Raw deflate has no header, so the block type sits in the very first byte.
  badType[0] = static_cast<char>(badType[0] | 0x06);  // block type 3
  // The loop variable is a copy because the function edits its argument. An empty, cut, overlong
  // or invalid stream must be refused with no byte changed.
  for (std::string s : {std::string(), raw.substr(0, raw.size() / 2), raw + "x", badType}) {
    const std::string before = s;
    EXPECT_FALSE(MakeDeflateNonFinal(s));
    EXPECT_EQ(s, before);
  }
}

// Fails every write once `limit` bytes have gone through.
class LimitedWriter final : public Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    // A write is taken whole or refused whole. With 299000 of 300000 bytes used, 1500 more fail
    // and leave used_ as it was, while 1000 would still pass.
    if (used_ + data.size() > limit_) return Fail(ErrorKind::io, "write x: no space left");
    used_ += data.size();
    return {};
  }

 private:
  size_t limit_, used_ = 0;
};

TEST(GzipWriterBlocks, OneMemberThatOtherToolsRead) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0}, {"several blocks", (size_t{5} << 20) + 12345}};
  for (const Case& c : cases) {
    const std::string data = mixed(c.size, 1);
    StringWriter sink;
    {
      GzipWriter w(sink);
      // The larger case does not divide evenly: its 5255225 bytes take 1284 writes, the last with
      // 57 bytes.
      for (size_t i = 0; i < data.size(); i += 4096) ASSERT_TRUE(w.Write(data.substr(i, 4096)));
      ASSERT_TRUE(w.Close());
    }
    const std::string& gz = sink.str();
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)) << c.name;
    EXPECT_TRUE(testing::Gunzip(gz) == data) << c.name;  // one member, nothing after it
    const std::string path = dir.Write(std::string(c.name) + ".gz", gz);
    dir.Write(std::string(c.name) + ".want", data);
    testing::RunResult t = testing::RunCommand({"gzip", "-t", path});
    EXPECT_EQ(t.status, 0) << c.name << ": " << t.err;
    // The script exits with the result of !=, so status 0 means that Python read back the same
    // bytes.
    testing::RunResult py =
        testing::RunCommand({"python3", "-c",
                             "import gzip, sys; sys.exit(gzip.open(sys.argv[1]).read() != "
                             "open(sys.argv[2], 'rb').read())",
                             path, dir.Path(std::string(c.name) + ".want")});
    EXPECT_EQ(py.status, 0) << c.name << ": " << py.err;
  }
}

TEST(GzipWriterBlocks, WriteFailureAfterSomeBlocksStopsTheFile) {
  LimitedWriter dst(300000);  // the header and a few blocks fit
  GzipWriter w(dst);
  // The random share alone is far larger than the limit, so the destination is certain to fail at
  // some point.
  const std::string data = mixed(size_t{24} << 20, 2);
  Status st;
  for (size_t i = 0; i < data.size() && st; i += 4096) st = w.Write(data.substr(i, 4096));
  Status closed = w.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "write x: no space left");
  // A Write may return before its data reaches the destination, so the failure may first show in
  // Close. Close must report it in either case; Write only has to give the same text if it does
  // fail.
  if (!st) {
    EXPECT_EQ(st.error().message(), "write x: no space left");
  }
  EXPECT_FALSE(w.Write("more").has_value());
}

}  // namespace
}  // namespace plumet
