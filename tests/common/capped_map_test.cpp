/*
 * These tests pin down how a string-keyed map bounds both its entry count and its bytes. The
 * function passed to the constructor measures a value, and the map adds the key length and a fixed
 * cost per node. Going past a limit evicts entries during the put itself.
 */
#include "common/capped_map.h"

#include <gtest/gtest.h>

#include <string>

namespace rerev {
namespace {

size_t textBytes(const std::string& s) { return s.size(); }

std::string key(int i) { return "k" + std::to_string(i); }

TEST(CappedMap, PastTheCountCapHalfTheEntriesGo) {
  CappedMap<std::string> m(10, 1u << 30, &textBytes);
  for (int i = 0; i < 10; ++i) m.put(key(i), "v");
  EXPECT_EQ(m.size(), 10u);
  m.put(key(10), "v");
  EXPECT_EQ(m.size(), 6u);  // 11 - 11 / 2
}

TEST(CappedMap, BytesStayWithinTheBudget) {
  const size_t budget = 1u << 20;
  CappedMap<std::string> m(500, budget, &textBytes);
  const std::string big(256u << 10, 'x');
  for (int i = 0; i < 100; ++i) {
    m.put(key(i), big);
    EXPECT_LE(m.bytes(), budget) << i;
  }
  EXPECT_GT(m.size(), 0u);
  // Four values of 256 KiB already equal the 1 MiB budget, so with keys and node costs added at
  // most three fit.
  EXPECT_LE(m.size(), 3u);
}

TEST(CappedMap, AValueLargerThanTheBudgetIsNotKept) {
  CappedMap<std::string> m(500, 1000, &textBytes);
  m.put("small", "v");
  m.put("huge", std::string(5000, 'x'));
  EXPECT_EQ(m.find("huge"), nullptr);
  EXPECT_LE(m.bytes(), 1000u);
}

TEST(CappedMap, ReplacingErasingAndClearingKeepTheByteCount) {
  CappedMap<std::string> m(500, 1u << 20, &textBytes);
  m.put("a", std::string(100, 'x'));
  const size_t one = m.bytes();
  EXPECT_EQ(one, CappedMap<std::string>::kNodeBytes + 1 + 100);
  // Replacing a value must drop the old charge: the total falls by 90 bytes, not rises by 10.
  m.put("a", std::string(10, 'x'));
  EXPECT_EQ(m.bytes(), CappedMap<std::string>::kNodeBytes + 1 + 10);
  EXPECT_EQ(*m.find("a"), std::string(10, 'x'));
  m.put("bb", "y");
  m.eraseIf([](const std::string& k, const std::string&) { return k == "a"; });
  EXPECT_EQ(m.bytes(), CappedMap<std::string>::kNodeBytes + 2 + 1);
  EXPECT_TRUE(m.erase("bb"));
  EXPECT_FALSE(m.erase("bb"));
  EXPECT_EQ(m.bytes(), 0u);
  m.put("c", "z");
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.bytes(), 0u);
}

}  // namespace
}  // namespace rerev
