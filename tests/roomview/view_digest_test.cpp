/*
 * Pins the digest of a room view: a payload is written as canonical JSON text, and the hash
 * changes when the view's content does. The text must not depend on the order in which keys were
 * added, or equal views would get different digests. The tests start from one fixed payload and
 * alter one member at a time.
 */
#include "roomview/view_digest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rerev::roomview {
namespace {

// Builds a new payload on each call, so a change made to one copy never reaches the next
// comparison.
DigestPayload samplePayload() {
  DigestPayload p;
  p.roomKey = "a:r:main";
  p.sourceRoomKeys = {"a:r:main"};
  p.latestVersion = 3;
  p.projectionVersion = 2;
  p.sourceDigests.push_back(SourceDigest{"a:r:main", 2, json::Value{{"z", 1}, {"b", {{"y", 1}, {"a", 2}}}}, 1000});
  Claim c;
  c.id = 1;
  c.clientId = "c1";
  c.expiresAt = 12.5;
  p.claims.push_back(c);
  p.claimsSupported = true;
  return p;
}

TEST(RoomViewDigest, CanonicalTextSortsKeysAtEveryDepth) {
  DigestPayload p;
  p.roomKey = "k";
  p.sourceRoomKeys = {"k"};
  // The keys are given as z before a and y before b, so sorting at both depths shows in the text.
  // A missing time is written as null, not left out.
  p.sourceDigests.push_back(SourceDigest{"k", 0, json::Value{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}, std::nullopt});
  auto text = canonicalPayloadText(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"claims":[],"claimsSupported":false,"latestVersion":0,"markerOffsets":[],"projectionVersion":0,)"
                   R"("roomKey":"k","sourceDigests":[{"digestJson":{"a":{"b":2,"y":1},"z":1},"projectionVersion":0,)"
                   R"("roomKey":"k","updatedAt":null}],"sourceRoomKeys":["k"]})");
}

TEST(RoomViewDigest, StableAndSensitive) {
  auto base = hashRoomViewPayload(samplePayload());
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->size(), 40u);
  EXPECT_EQ(*base, *hashRoomViewPayload(samplePayload()));

  auto changed = samplePayload();
  changed.claims[0].expiresAt = 13;
  EXPECT_NE(*base, *hashRoomViewPayload(changed));
  changed = samplePayload();
  changed.latestVersion = 4;
  EXPECT_NE(*base, *hashRoomViewPayload(changed));
  changed = samplePayload();
  changed.sourceDigests[0].digestJson["z"] = 2;
  EXPECT_NE(*base, *hashRoomViewPayload(changed));
  changed = samplePayload();
  // Even a marker with default values counts, because the list grows from none to one.
  changed.markerOffsets.push_back(MarkerOffset{});
  EXPECT_NE(*base, *hashRoomViewPayload(changed));
}

}  // namespace
}  // namespace rerev::roomview
