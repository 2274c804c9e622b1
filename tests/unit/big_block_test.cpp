// SPDX-License-Identifier: MIT
#include "base/big_block.h"
#include "run/text_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumet {
namespace {

// Texts kept in an Arena are copied into its own storage, and the views handed out must stay valid
// while later texts open new chunks; BigBlock gives zeroed memory that changes owner by moving.
TEST(ArenaTest, KeptTextsStayInPlaceAcrossChunks) {
  textstore::Arena text;
  std::vector<std::string> want;
  std::vector<std::string_view> kept;
  // Texts of many sizes, one larger than a chunk, filling several chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{3} << 20, size_t{9} << 20,
                   size_t{2} << 20, size_t{17}}) {
    want.emplace_back(n, static_cast<char>('a' + want.size()));
    kept.push_back(text.Keep(want.back()));
  }
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kept[i], want[i]) << "text " << i;
    EXPECT_NE(kept[i].data(), want[i].data());
  }
  // The texts come to just over 14 MiB, so Bytes includes chunk space that no text fills.
  EXPECT_GE(text.Bytes(), size_t{16} << 20);
}

TEST(BigBlockTest, ZeroedAndMovable) {
  BigBlock a(100);
  ASSERT_NE(a.data(), nullptr);
  // The size may be rounded up, so the last byte is found through size().
  EXPECT_GE(a.size(), size_t{100});
  EXPECT_EQ(a.data()[0], 0);
  EXPECT_EQ(a.data()[a.size() - 1], 0);
  BigBlock b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  b = BigBlock(1);
  EXPECT_NE(b.data(), nullptr);
  EXPECT_EQ(BigBlock(0).data(), nullptr);
}

}  // namespace
}  // namespace plumet
