/*
 * Appends pieces to strings under a bound and checks the content, and in the first test also the
 * capacity after each append, which shows when the storage grew and how much text was copied.
 */
#include "check_velmora_host/bounded_append.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(AppendWithinBound, StorageNeverOutgrowsTheBoundNorCopiesMoreThanHalfOfIt) {
  const struct Case {
    std::size_t pieceSize;
    std::size_t bound;
  } kCases[] = {
      {1, 1000}, {7, 1 << 20}, {16'397, 1 << 24}, {65'536, 1 << 24}, {100, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "piece " << c.pieceSize << ", bound " << c.bound);
    std::string text;
    std::string expected;
    const std::string piece(c.pieceSize, 'x');
    // Stops before a piece would overstep the bound: pieces of 100 fill 1000 exactly, while pieces
    // of 7 end 4 bytes short of 1 << 20.
    while (text.size() + piece.size() <= c.bound) {
      const std::size_t sizeBefore = text.size();
      const std::size_t capacityBefore = text.capacity();
      appendWithinBound(text, piece, c.bound);
      expected += piece;
      ASSERT_LE(text.capacity(), c.bound);
      if (text.capacity() != capacityBefore) {
        // Growing copies what is there: at most half the bound, beside the new storage.
        ASSERT_LE(sizeBefore, c.bound / 2);
      }
    }
    EXPECT_EQ(text, expected);
  }
}

TEST(AppendWithinBound, GrowsToWhatOnePieceNeedsBeyondDoubling) {
  std::string text = "ab";
  appendWithinBound(text, std::string(500, 'y'), 1 << 20);
  EXPECT_EQ(text.size(), 502u);
  EXPECT_EQ(text.substr(0, 3), "aby");
}

}  // namespace
