/*
 * Checks that a line's identifier is a digest of its file, commit, line number and text, and that
 * identifiers can be followed through a diff. Maps from buildLineUuidMap supply both the JSON
 * checks and the resolver, which takes a map, hunks and the wanted identifiers and answers with
 * current line numbers.
 */
#include "mapping/line_uuid.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::mapping {
namespace {

TEST(LineUuid, DigestOfFileCommitNumberAndText) {
  // The four fields are joined with colons and the first 16 hex digits of the SHA-256 are kept.
  // The carriage return is hashed too, so trimming line ends would change the identifier.
  std::string id = computeLineUuid("file-1", "abc123", 7, "int x = 1;\r");
  EXPECT_EQ(id, sha256Hex("file-1:abc123:7:int x = 1;\r").substr(0, 16));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LineUuid, SameTextOnTwoLinesOrCommitsDiffers) {
  LineUuidMap map = buildLineUuidMap("f", "c1", {"same", "same"});
  EXPECT_EQ(map.lineCount, 2);
  ASSERT_EQ(map.lineUuids.byLine.size(), 2u);
  EXPECT_NE(map.lineUuids.byLine.at(1), map.lineUuids.byLine.at(2));
  EXPECT_NE(buildLineUuidMap("f", "c2", {"same"}).lineUuids.byLine.at(1), map.lineUuids.byLine.at(1));
}

TEST(LineUuid, JsonKeysAreDecimalLinesInByteOrder) {
  // It takes ten lines or more to tell byte order from numeric order: as text, "10" sorts before
  // "2".
  std::vector<std::string> lines(11, "x");
  LineUuidMap map = buildLineUuidMap("f", "c", lines);
  auto text = json::toText(map);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(R"({"fileUuid":"f","commitRef":"c","lineUuids":{"1":")"), 0u) << *text;
  EXPECT_LT(text->find(R"("10":)"), text->find(R"("2":)"));
  EXPECT_NE(text->find(R"("lineCount":11})"), std::string::npos);

  auto back = json::decode<LineUuidMap>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->lineUuids.byLine, map.lineUuids.byLine);

  EXPECT_EQ(*json::toText(buildLineUuidMap("f", "c", {})),
            R"({"fileUuid":"f","commitRef":"c","lineUuids":{},"lineCount":0})");
}

TEST(LineUuid, ResolveThroughHunks) {
  LineUuidMap map = buildLineUuidMap("f", "c", {"a", "b", "c", "d"});
  const std::string a = map.lineUuids.byLine.at(1);
  const std::string c = map.lineUuids.byLine.at(3);
  const std::string d = map.lineUuids.byLine.at(4);
  // Two lines inserted after baseline line 1, baseline line 3 deleted.
  std::vector<DiffHunk> hunks{{1, 0, 2, 2}, {3, 1, 4, 0}};
  // Line d moves from 4 to 5: two lines inserted, one deleted. The deleted c takes its hunk's new
  // start, 4. The unknown identifier is dropped and the repeated a gives one entry.
  auto got = resolveLineUuidsToPositions(&map, hunks, {d, a, "0000000000000000", a, c});
  std::map<std::string, int64_t> want{{a, 1}, {c, 4}, {d, 5}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(resolveLineUuidsToPositions(nullptr, hunks, {a}).empty());
  EXPECT_TRUE(resolveLineUuidsToPositions(&map, hunks, {}).empty());
}

}  // namespace
}  // namespace rerev::mapping
