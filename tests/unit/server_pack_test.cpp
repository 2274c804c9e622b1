// SPDX-License-Identifier: MIT
// Packed results, and summary documents whose texts have escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/document.h"
#include "server/result_pack.h"

namespace plumet::server {
namespace {

// One decoded entry in the order of UnpackChunk's callback arguments, so a test can gather every
// chunk before it compares anything.
struct Entry {
  int64_t test;
  TestResult result;
  int64_t us;
};

// Each chunk is decoded from its own firstTest and data, and the entries are appended in chunk
// order. A chunk that fails to unpack is recorded by EXPECT without ending the walk, so callers
// also check the size.
std::vector<Entry> unpackAll(const std::vector<PackedChunk>& chunks) {
  std::vector<Entry> out;
  for (const PackedChunk& ch : chunks) {
    EXPECT_TRUE(UnpackChunk(ch.firstTest, ch.data, [&](int64_t t, TestResult r, int64_t us) {
      out.push_back({t, r, us});
    }));
  }
  return out;
}

TEST(ServerPack, RoundTripsEveryCodeAndRange) {
  // Times of 127, 128 and 16383 lie at the edges of 7-bit groups, and the ids step by 1, by 128
  // and by very large gaps.
  const std::vector<Entry> in = {
      {1, TestResult::pass, 0},
      {2, TestResult::fail, 1},
      {130, TestResult::skip, 127},
      {131, TestResult::none, 128},
      {1000000, TestResult::pass, 3200000000000000},  // a century, the longest time kept
      {int64_t{1} << 40, TestResult::fail, 16383},
  };
  ResultPacker packer;
  for (const Entry& e : in) packer.Add(e.test, e.result, e.us);
  // This entry stays out of `in` because its time does not come back as given, hence the size
  // check of `in` plus one.
  packer.Add((int64_t{1} << 40) + 1, TestResult::pass, -5);  // kept as 0
  const auto chunks = packer.Finish();
  const auto out = unpackAll(chunks);
  ASSERT_EQ(out.size(), in.size() + 1);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].test, in[i].test) << i;
    EXPECT_EQ(out[i].result, in[i].result) << i;
    EXPECT_EQ(out[i].us, in[i].us) << i;
  }
  EXPECT_EQ(out.back().us, 0);
  EXPECT_TRUE(packer.Finish().empty()) << "the packer starts afresh";
}

TEST(ServerPack, ChunksStayUnderTheLimitAndEachFindsItsOwnTests) {
  ResultPacker packer;
  // Ids with gaps of all sizes and times of 1 to 3 bytes.
  std::vector<int64_t> ids;
  // The gap uses the already incremented i, so the ids run 7, 9, 14, 24 and strictly rise.
  for (int64_t i = 0, id = 7; i < 5000; ++i, id += 1 + (i * i) % 300) {
    ids.push_back(id);
    packer.Add(id, static_cast<TestResult>(i % 4), (i * 7919) % 2000000);
  }
  const auto chunks = packer.Finish();
  ASSERT_GT(chunks.size(), 10u);
  for (size_t c = 0; c < chunks.size(); ++c) {
    EXPECT_LE(chunks[c].data.size(), kChunkBytes);
    if (c > 0) {
      EXPECT_GT(chunks[c].firstTest, chunks[c - 1].firstTest);
    }
  }
  ASSERT_EQ(unpackAll(chunks).size(), ids.size());
  // The chunk that starts at or before a test holds it; a test between two
  // entries, or past the last, is in none.
  auto chunkOf = [&](int64_t test) -> const PackedChunk* {
    // The last match wins, which is the nearest start only because firstTest rises from chunk to
    // chunk, as checked above.
    const PackedChunk* at = nullptr;
    for (const PackedChunk& ch : chunks) {
      if (ch.firstTest <= test) at = &ch;
    }
    return at;
  };
  for (size_t i = 0; i < ids.size(); i += 97) {
    const PackedChunk* ch = chunkOf(ids[i]);
    ASSERT_NE(ch, nullptr);
    auto found = FindInChunk(ch->firstTest, ch->data, ids[i]);
    ASSERT_TRUE(found) << ids[i];
    EXPECT_EQ(found->testId, ids[i]);
    EXPECT_EQ(found->result, static_cast<TestResult>(i % 4));
    EXPECT_EQ(found->elapsedUs, static_cast<int64_t>(i * 7919) % 2000000);
    // The largest sampled i is 51 * 97 = 4947, so ids[i + 1] stays inside the 5000 ids. Where the
    // next id follows directly, the probe would hit a real test and is skipped.
    if (ids[i] + 1 < ids[i + 1]) {
      EXPECT_FALSE(FindInChunk(ch->firstTest, ch->data, ids[i] + 1));
    }
  }
  const PackedChunk& last = chunks.back();
  EXPECT_FALSE(FindInChunk(last.firstTest, last.data, ids.back() + 1));
}

TEST(ServerPack, DamagedDataIsSaidSo) {
  ResultPacker packer;
  packer.Add(5, TestResult::fail, 300000);
  std::string data = packer.Finish()[0].data;
  int n = 0;
  // With its last byte gone the sole entry is incomplete: the call must report failure without
  // handing the callback a partial entry.
  EXPECT_FALSE(UnpackChunk(5, data.substr(0, data.size() - 1), [&](auto...) { ++n; }));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(UnpackChunk(5, std::string(12, '\xff'), [&](auto...) { ++n; }));
  EXPECT_FALSE(FindInChunk(5, data.substr(0, 1), 5));
}

TEST(ServerDocument, EscapedTextsOutliveTheParser) {
  auto p = ParseSummaryDocument(
      R"({"packages":{"m/\u0061":{"tests":[)"
      R"({"na\u006de":"T\"q","result":"fail","elapsed":1,"log":"a\nb\u00e9"},)"
      R"({"name":"Plain","result":"p\u0061ss","elapsed":2}]}},)"
      R"("start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:01Z","tags":null})");
  ASSERT_TRUE(p) << p.error().message();
  // The texts are read after the move, so they must not depend on the address of the
  // ParsedDocument they came from.
  ParsedDocument moved = std::move(*p);
  ASSERT_EQ(moved.doc.packages.size(), 1u);
  const IngestPackage& pkg = moved.doc.packages[0];
  EXPECT_EQ(pkg.name, "m/a");
  ASSERT_EQ(pkg.tests.size(), 2u);
  EXPECT_EQ(pkg.tests[0].name, "T\"q");
  EXPECT_EQ(pkg.tests[0].log, "a\nb\xc3\xa9");
  EXPECT_EQ(pkg.tests[0].result, TestResult::fail);
  EXPECT_EQ(pkg.tests[1].name, "Plain");
  EXPECT_EQ(pkg.tests[1].result, TestResult::pass);
  EXPECT_EQ(pkg.tests[1].elapsedUs, 2000000);
}

}  // namespace
}  // namespace plumet::server
