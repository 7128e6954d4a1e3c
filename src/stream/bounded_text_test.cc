// Tests of BoundedText: the growth that never passes the bound, in the size_t
// of the build (32 bits under Wine's 32-bit program, where the header's
// bound of 4294967295 is the largest size_t), and the text at its bound.
#include "stream/bounded_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime/failure.h"

namespace brindlefetch {
namespace {

constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max();
// The header's bound, 4294967295 bytes: the largest size_t on 32 bits.
constexpr std::size_t kHeaderBound = 0xFFFFFFFFu;

TEST(BoundedTextGrowth, DoublesButNeverPastTheBound) {
  struct Case {
    const char* name;
    std::size_t capacity, needed, most;
    std::size_t grown;
  };
  const Case cases[] = {
      {"first growth: what is needed", 0, 129, kHeaderBound, 129},
      {"doubles", 200, 201, kHeaderBound, 400},
      {"more than double: what is needed", 200, 1000, kHeaderBound, 1000},
      {"double would pass the bound", 3000, 3001, 5000, 5000},
      {"double is the bound", 2500, 2501, 5000, 5000},
      {"one short of the bound", 4998, 4999, 4999, 4999},
      // Past half the header's bound: twice the capacity is more than 32
      // bits hold.
      {"header bound, from 3 GiB", 0xC0000000u, 0xC0000001u, kHeaderBound,
       kHeaderBound},
      {"header bound, from half", 0x80000000u, 0x80000001u, kHeaderBound,
       kHeaderBound},
      {"header bound, from just under half", 0x7FFFFFFFu, 0x80000000u,
       kHeaderBound, 0xFFFFFFFEu},
      {"largest size_t", kLargest / 2 + 1, kLargest / 2 + 2, kLargest,
       kLargest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.grown, grownCapacity(c.capacity, c.needed, c.most));
  }
}

// The text fills up to its bound exactly, keeps every byte in order, and
// refuses the byte past it without changing.
TEST(BoundedTextAppend, UpToTheBound) {
  constexpr std::size_t kMost = 1000;
  BoundedText text;
  std::string expected;
  for (std::size_t i = 0; expected.size() < kMost; ++i) {
    const std::string piece(
        std::min<std::size_t>(i % 97 + 1, kMost - expected.size()),
        static_cast<char>('a' + i % 26));
    text.append(piece, kMost);
    expected += piece;
    ASSERT_LE(text.capacity(), kMost);
    ASSERT_GE(text.capacity(), text.size());
  }
  EXPECT_EQ(kMost, text.size());
  EXPECT_EQ(kMost, text.capacity());
  EXPECT_TRUE(expected == text.view());
  EXPECT_THROW(text.append("x", kMost), RangeError);
  text.append("", kMost);
  EXPECT_TRUE(expected == text.view());

  // Emptied, it takes a new text in the storage it has.
  text.clear();
  EXPECT_EQ(0u, text.size());
  text.append("new", kMost);
  EXPECT_EQ("new", text.view());
  EXPECT_EQ(kMost, text.capacity());
}

}  // namespace
}  // namespace brindlefetch
