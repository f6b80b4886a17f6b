#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <string>

namespace rerev {
namespace {

// Output read from a child in 64 KiB pieces grows past the size at which a fresh buffer
// is taken; every byte must arrive in order, whichever buffer it lands in.
TEST(HugePages, AppendLargeKeepsEveryByteAcrossTheGrowth) {
  std::string grown, plain;
  for (int i = 0; plain.size() < (size_t{9} << 20); ++i) {
    std::string piece(static_cast<size_t>(65536 - i % 3), static_cast<char>('a' + i % 26));
    appendLarge(grown, piece);
    plain += piece;
  }
  appendLarge(grown, "");
  EXPECT_EQ(grown, plain);
  EXPECT_GE(grown.capacity(), grown.size());
}

TEST(HugePages, AdviceOnSmallOrUnalignedRangesIsHarmless) {
  std::string small(100, 'x');
  adviseHugePages(small.data(), small.size());
  std::string big(size_t{5} << 20, 'y');
  adviseHugePages(big.data() + 1, big.size() - 1);
  EXPECT_EQ(small, std::string(100, 'x'));
  EXPECT_EQ(big.back(), 'y');
}

}  // namespace
}  // namespace rerev
