/*
 * Checks that versions need three numeric parts, may carry a pre-release or build suffix, and
 * compare part by part as numbers.
 */
#include "codecs/semver.h"

#include <gtest/gtest.h>

namespace rerev::codecs {
namespace {

TEST(Semver, ParseAndCompare) {
  EXPECT_TRUE(parseSemver(" 1.2.3 "));
  EXPECT_TRUE(parseSemver("1.2.3-beta.1"));
  EXPECT_TRUE(parseSemver("1.2.3+build"));
  EXPECT_FALSE(parseSemver("v1.2.3"));
  EXPECT_FALSE(parseSemver("1.2"));
  EXPECT_FALSE(parseSemver("1.2.3beta"));
  EXPECT_FALSE(parseSemver("1.2.3-a\nb"));
  EXPECT_LT(compareSemver("1.9.9", "1.10.0"), 0);
  // The pre-release suffix takes no part in the order.
  EXPECT_EQ(compareSemver("2.0.0-beta", "2.0.0"), 0);
  EXPECT_GT(compareSemver("abc", "1.0.0"), 0);  // byte order when either fails
}

}  // namespace
}  // namespace rerev::codecs
