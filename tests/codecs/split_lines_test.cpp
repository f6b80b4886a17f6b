/*
 * Checks that each piece keeps its line feed, and that neither a final line feed nor empty text
 * yields an empty piece.
 */
#include "codecs/split_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerev::codecs {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, Pieces) {
  EXPECT_EQ(splitLines("a\nb"), (Lines{"a\n", "b"}));
  EXPECT_EQ(splitLines("a\n"), Lines{"a\n"});
  EXPECT_TRUE(splitLines("").empty());
}

}  // namespace
}  // namespace rerev::codecs
