/*
 * Checks how dedupeRegions collapses region entries with the same identity, what it drops and how
 * it orders the rest. Each case builds small JSON regions with one helper, passes them in as a
 * list and inspects the list that comes back. The cases share no state.
 */
#include "roomview/dedupe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace rerev::roomview {
namespace {

json::Value region(const std::string& client, const std::string& file, int start, double updatedAt,
                   const std::string& extra = "") {
  json::Value r = {{"clientId", client},
                   {"filePath", file},
                   {"ranges", json::Value::array({json::Value{{"start", start}, {"end", start + 1}}})}};
  // Zero means no timestamp: the member is left out altogether, not written as 0.
  if (updatedAt != 0) r["updatedAt"] = updatedAt;
  if (!extra.empty()) r["note"] = extra;
  return r;
}

TEST(DedupeRegions, GreaterOrEqualUpdatedAtWins) {
  // Same identity: differing only in updatedAt and in a member outside the ten.
  auto out = dedupeRegions(
      {region("c1", "a.ts", 1, 5, "first"), region("c1", "a.ts", 1, 9, "newest"), region("c1", "a.ts", 1, 3, "older")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["note"], "newest");

  // On a tie the later input replaces the earlier one.
  out = dedupeRegions({region("c1", "a.ts", 1, 5, "first"), region("c1", "a.ts", 1, 5, "last")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["note"], "last");
}

TEST(DedupeRegions, NullsSkippedAndOrderByFileClientRanges) {
  auto out = dedupeRegions({region("c2", "b.ts", 1, 0), json::Value(nullptr), region("c1", "b.ts", 7, 0),
                            region("c1", "b.ts", 10, 0), region("c9", "a.ts", 1, 0)});
  // Five inputs give four results: the null is dropped, and the two c1 entries of b.ts differ in
  // ranges, so both stay.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["filePath"], "a.ts");
  EXPECT_EQ(out[1]["clientId"], "c1");
  // Ranges compare as JSON text byte by byte: [{"end":11,...}] sorts before [{"end":8,...}].
  EXPECT_EQ(out[1]["ranges"][0]["start"], 10);
  EXPECT_EQ(out[2]["ranges"][0]["start"], 7);
  EXPECT_EQ(out[3]["clientId"], "c2");
}

TEST(DedupeRegions, IdentityMembersDistinguish) {
  json::Value a = region("c1", "a.ts", 1, 0);
  json::Value b = a;
  b["symbol"] = "f";
  json::Value c = a;
  c["taskId"] = "task-1";
  json::Value d = a;
  d["symbol"] = nullptr;  // null and absent are the same identity
  // a and d collapse into one while b and c stand alone, which makes three.
  EXPECT_EQ(dedupeRegions({a, b, c, d}).size(), 3u);
}

}  // namespace
}  // namespace rerev::roomview
