/*
 * Checks how markers from other clients are completed and then placed on lines of the current
 * file. The first test calls fillRemoteMarkerMetadata alone. The fixture tests use a repository
 * with a twenty-line a.txt and send their markers through project(), which packs them with
 * visible_ and states_ into one request to getRenderableRemoteMarkers. Those two members must be
 * set before the call and stay in force for later calls in the same test.
 */
#include "markers/remote_projection.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "markers/marker_content.h"
#include "stash_helpers.h"
#include "support/git_repo.h"
#include "tracker_mappers.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

// Leaves identifier, revision, order key, hashes and anchors unset, so what a test finds in them
// was derived unless the test filled them in itself.
RenderableRemoteMarkerInput projectionInput(std::string kind, int64_t start, int64_t end, std::string path = "a.txt") {
  RenderableRemoteMarkerInput m;
  m.filePath = std::move(path);
  m.clientId = "bob";
  m.sourceBranch = "main";
  m.changeKind = std::move(kind);
  m.baselineStart = start;
  m.baselineEnd = end;
  return m;
}

TEST(RemoteMarkerMetadataTest, LegacyFill) {
  auto ins = fillRemoteMarkerMetadata(projectionInput("insertion", 12, 12));
  // An insertion stands between two lines, so start 12 gives the anchors 12 and 13. An edit takes
  // its own range instead, as 5 to 7 does below.
  EXPECT_EQ(ins.anchorBaselineBefore, 12);
  EXPECT_EQ(ins.anchorBaselineAfter, 13);
  EXPECT_EQ(ins.markerRev, 1);
  // The start weighs a million and the end a thousand: 12 and 12 give 12,012,000, while the same
  // start with end 0 gives 12,000,000.
  EXPECT_EQ(ins.orderKey, 12 * 1000000 + 12 * 1000);
  // The identifier is a hash of the marker's own fields, so the same input gets the same
  // identifier and the same lookup key each time it is filled.
  EXPECT_EQ(ins.markerId, sha256Hex("a.txt|bob|insertion|12|12|12|13").substr(0, 24));
  EXPECT_EQ(ins.anchorContextHash, sha256Hex("insertion|12|12|" + ins.markerId).substr(0, 12));
  EXPECT_EQ(fillRemoteMarkerMetadata(projectionInput("insertion", 12, 0)).orderKey, 12 * 1000000);
  EXPECT_EQ(remoteLookupKey(ins), remoteLookupKey(fillRemoteMarkerMetadata(projectionInput("insertion", 12, 12))));

  auto ed = fillRemoteMarkerMetadata(projectionInput("edit", 5, 7));
  EXPECT_EQ(ed.anchorBaselineBefore, 5);
  EXPECT_EQ(ed.anchorBaselineAfter, 7);
  auto neg = fillRemoteMarkerMetadata(projectionInput("insertion", -3, 0));
  EXPECT_EQ(neg.anchorBaselineBefore, 0);
  EXPECT_EQ(neg.anchorBaselineAfter, 1);
  auto zero = fillRemoteMarkerMetadata(projectionInput("edit", 0, 0));
  EXPECT_EQ(zero.anchorBaselineBefore, 0);
  EXPECT_EQ(zero.anchorBaselineAfter, 0);

  // Values that are already present must survive the fill. The content hash is the one left open
  // here, and it is taken from "x", without the blank and the line ending.
  auto given = projectionInput("edit", 1, 1);
  given.markerId = "m1";
  given.markerRev = 4;
  given.orderKey = 9;
  given.anchorContextHash = "ctx";
  given.changeContent = " x\r\n";
  given = fillRemoteMarkerMetadata(given);
  EXPECT_EQ(given.markerId, "m1");
  EXPECT_EQ(given.markerRev, 4);
  EXPECT_EQ(given.orderKey, 9);
  EXPECT_EQ(given.anchorContextHash, "ctx");
  EXPECT_EQ(given.changeContentHash, markerContentHash("x"));
  EXPECT_EQ(remoteLookupKey(given), "a.txt|bob|edit|1|1|1|1|m1|9");

  // Identities of any length derive the context hash the same way.
  for (size_t length : {size_t{1}, size_t{140}, size_t{150}, size_t{300}}) {
    auto named = projectionInput("deletion", 3, -4);
    // The end of -4 enters the hashed text as it is, without being raised to 0 first.
    named.markerId = std::string(length, 'x');
    auto filled = fillRemoteMarkerMetadata(named);
    EXPECT_EQ(filled.anchorContextHash, sha256Hex("deletion|3|-4|" + named.markerId).substr(0, 12)) << length;
  }
}

class RemoteProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += "line" + std::to_string(i) + "\n";
    base_ = repo_.commitFile("a.txt", text, "first");
    repo_.commitFile("b.txt", "b\n", "second");
    svc_.mappers = &mappers_;
  }
  RenderableRemoteMarkersResponse project(std::vector<RenderableRemoteMarkerInput> markers,
                                          std::string purpose = "", std::string current = "main") {
    RemoteProjectionRequest r;
    r.workspaceRoot = repo_.root();
    r.currentBranch = std::move(current);
    r.markers = std::move(markers);
    r.projectionPurpose = std::move(purpose);
    r.visibleFiles = visible_;
    r.documentStates = states_;
    auto projected = getRenderableRemoteMarkers(Context::background(), svc_, r);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(projected.has_value()) << projected.error().text();
    return projected.value_or(RenderableRemoteMarkersResponse{});
  }

  GitRepo repo_ = GitRepo::create();
  std::string base_;
  // Must stay above mappers_: members are constructed in the order of their declaration, and
  // mappers_ is built from this one.
  tracker::Tracker tracker_;
  testing::TrackerMappers mappers_{tracker_};
  MarkerServices svc_;
  std::vector<std::string> visible_;
  std::vector<RenderableStashMarkerDocumentState> states_;
};

TEST_F(RemoteProjectionTest, EditsFollowTheWorkingTreeAndTheBuffer) {
  testing::writeChanged(repo_, "a.txt", "new0\n" + repo_.read("a.txt"));
  RenderableStashMarkerDocumentState doc;
  doc.filePath = "a.txt";
  doc.lineCount = 40;
  doc.documentMutations = {mapping::DocumentLineMutation{1, 0, 3, 7}};
  states_ = {doc};
  auto r = project({projectionInput("edit", 5, 7)});
  ASSERT_EQ(r.files.size(), 1u);
  const auto& m = r.files[0].markers[0];
  EXPECT_EQ(m.displayStart, 9);
  EXPECT_EQ(m.displayEnd, 11);
  EXPECT_EQ(m.projectionMethod, "baseline");
  EXPECT_EQ(m.projectionConfidence, "exact");
  EXPECT_TRUE(m.isRenderable);
  EXPECT_FALSE(m.anchorDisplayLine.has_value());
}

TEST_F(RemoteProjectionTest, InvalidMarkersStayInTheAnswer) {
  auto badAnchor = projectionInput("insertion", 8, 8);
  badAnchor.anchorBaselineBefore = 8;
  // The line after the gap lies before the line ahead of it, which makes the anchor pair
  // contradictory.
  badAnchor.anchorBaselineAfter = 3;
  auto badEdit = projectionInput("edit", 0, 2);
  auto r = project({badAnchor, badEdit});
  ASSERT_EQ(r.markerCount, 2);
  const auto& list = r.files[0].markers;
  // Marker order: anchor first (0 before 8).
  EXPECT_EQ(list[0].changeKind, "edit");
  EXPECT_EQ(list[0].staleReason, "invalid_payload");
  EXPECT_EQ(list[0].displayStart, 1);
  EXPECT_EQ(list[0].projectionMethod, "clamp");
  EXPECT_EQ(list[0].projectionConfidence, "clamped");
  EXPECT_EQ(list[1].staleReason, "invalid_anchor");
  EXPECT_FALSE(list[1].isRenderable);
  // An insertion with a broken anchor must not join a stack, so it gets no key.
  EXPECT_TRUE(list[1].stackKey.empty());
}

TEST_F(RemoteProjectionTest, PathsAndVisibleFiles) {
  auto blank = projectionInput("edit", 1, 1, "  ");
  auto other = projectionInput("edit", 1, 1, "b.txt");
  auto slashed = projectionInput("edit", 2, 2, "a.txt");
  auto backslashed = projectionInput("edit", 3, 3, " a.txt");
  visible_ = {"a.txt"};
  auto r = project({blank, other, slashed, backslashed});
  // The blank path is dropped and b.txt is not visible, which leaves two markers. The path "
  // a.txt" counts as a.txt because its blank is trimmed.
  EXPECT_EQ(r.markerCount, 2);
  ASSERT_EQ(r.fileCount, 1);
  EXPECT_EQ(r.files[0].filePath, "a.txt");
  // An empty list means no filter, so both files come back.
  visible_ = {};
  r = project({other, slashed});
  ASSERT_EQ(r.fileCount, 2);
  EXPECT_EQ(r.files[0].filePath, "a.txt");  // sorted by path
  EXPECT_EQ(r.files[1].filePath, "b.txt");
  // Unlike the empty list, a list with nothing but a blank entry is a filter, and it matches no
  // file.
  visible_ = {" "};
  EXPECT_EQ(project({other, slashed}).markerCount, 0);
  EXPECT_EQ(*json::toText(project({})), "{\"workspaceRoot\":\"" + repo_.root() +
                                            "\",\"currentBranch\":\"main\",\"markerCount\":0,\"fileCount\":0,"
                                            "\"files\":[]}");
}

TEST_F(RemoteProjectionTest, InsertionStacks) {
  auto a = projectionInput("insertion", 6, 6);
  auto b = projectionInput("insertion", 6, 6);
  b.clientId = "carol";
  auto c = projectionInput("insertion", 6, 6);
  c.clientId = "dave";
  auto r = project({c, a, b});
  ASSERT_EQ(r.files.size(), 1u);
  const auto& list = r.files[0].markers;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].clientId, "bob");
  EXPECT_TRUE(list[0].isRenderable);
  EXPECT_TRUE(list[0].isStackLeader);
  EXPECT_EQ(list[0].stackIndex, 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].stackSize, 3);
    EXPECT_EQ(list[i].stackKey, "a.txt|6|7");
    // Each member carries the keys of the whole stack in display order, not just the leader.
    EXPECT_EQ(list[i].stackChildLookupKeys,
              (std::vector<std::string>{list[0].lookupKey, list[1].lookupKey, list[2].lookupKey}));
    // None of the three has an anchor line identifier, so they are grouped by line numbers alone
    // and flagged as a compatibility case.
    EXPECT_TRUE(list[i].isCompositeCompatibility);
    EXPECT_EQ(list[i].compositeReason, "legacy_anchor_ids_missing");
  }
  EXPECT_EQ(list[1].staleReason, "compatibility_collapsed");
  EXPECT_EQ(list[2].staleReason, "compatibility_collapsed");
  auto text = json::toText(list[0]);
  // An index of 0 is left out of the JSON, so for a stack member a missing key stands for the
  // first place.
  EXPECT_EQ(text->find("\"stackIndex\""), std::string::npos);

  b.anchorLineUuidBefore = "uuid-1";
  // The reference list points into the old answer and must not be used after this assignment.
  r = project({c, a, b});
  const auto& withIds = r.files[0].markers;
  // With an anchor line identifier in the stack, the second marker is collapsed as an ordinary
  // member, without the compatibility flag or reason.
  EXPECT_EQ(withIds[1].staleReason, "stack_collapsed");
  EXPECT_FALSE(withIds[1].isCompositeCompatibility);
  EXPECT_TRUE(withIds[1].compositeReason.empty());

  // A lone insertion is still a stack: size one, its own leader, with its own key as the one
  // entry.
  r = project({a});
  EXPECT_EQ(r.files[0].markers[0].stackSize, 1);
  EXPECT_TRUE(r.files[0].markers[0].isStackLeader);
  EXPECT_EQ(r.files[0].markers[0].stackChildLookupKeys.size(), 1u);
}

TEST_F(RemoteProjectionTest, MaterialisedInsertionsTakeNoPartInStacks) {
  auto done = projectionInput("insertion", 6, 6);
  done.changeContent = "line7";  // what already stands at the insertion line
  auto open = projectionInput("insertion", 6, 6);
  open.clientId = "carol";
  open.changeContent = "brand new";
  auto r = project({done, open});
  const auto& list = r.files[0].markers;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].staleReason, "materialized");
  EXPECT_TRUE(list[0].isMaterializedInTarget);
  EXPECT_TRUE(list[0].stackKey.empty());
  EXPECT_TRUE(list[1].isRenderable);
  // Both insertions name the same gap, but the materialised one is not counted, so the open one
  // stands alone and stays renderable.
  EXPECT_EQ(list[1].stackSize, 1);
}

TEST_F(RemoteProjectionTest, PurposeDecidesWhatAMissMeans) {
  // Neither the branch nor the revision exists in the repository, so no base can be found to map
  // from. An ordinary projection then shows the marker with low confidence, while a reload
  // reconcile reports it as stale.
  auto lost = projectionInput("edit", 3, 3);
  lost.sourceBranch = "gone";
  lost.sourceRevision = "0123456789abcdef0123456789abcdef01234567";
  auto r = project({lost});
  EXPECT_TRUE(r.files[0].markers[0].isRenderable);
  EXPECT_EQ(r.files[0].markers[0].projectionConfidence, "context_fallback");
  r = project({lost}, "reload_reconcile");
  EXPECT_EQ(r.files[0].markers[0].staleReason, "mapping_miss");

  // A revision that no longer resolves is no miss when the branch does.
  auto branchOnly = lost;
  branchOnly.sourceBranch = "main";
  r = project({branchOnly}, "reload_reconcile");
  EXPECT_TRUE(r.files[0].markers[0].isRenderable);
  EXPECT_EQ(r.files[0].markers[0].projectionConfidence, "exact");
}

TEST_F(RemoteProjectionTest, ChangesOnAnotherBranchMapThroughTheMergeBase) {
  repo_.git({"checkout", "-q", "-b", "feature"});
  std::string text = "top1\ntop2\n" + repo_.read("a.txt");
  repo_.commitFile("a.txt", text, "feature edit");
  // The checkout has to come before the next read, which takes the file from the working tree.
  // Without it the two lines of feature would end up on main as well.
  repo_.git({"checkout", "-q", "main"});
  std::string mainText = "m\n" + repo_.read("a.txt");
  repo_.commitFile("a.txt", mainText, "main edit");
  auto m = projectionInput("edit", 12, 12);  // line10 on feature
  m.sourceBranch = "feature";
  auto r = project({m});
  EXPECT_EQ(r.files[0].markers[0].displayStart, 11);  // line10 on main
  EXPECT_EQ(r.files[0].markers[0].projectionConfidence, "exact");
}

TEST_F(RemoteProjectionTest, RenderRevisions) {
  // The same request must give the same revision both times. Another current branch must change
  // it, and so must an end line moved from 3 to 4.
  auto a = project({projectionInput("edit", 2, 3)});
  auto b = project({projectionInput("edit", 2, 3)});
  EXPECT_EQ(a.files[0].renderRevision, b.files[0].renderRevision);
  EXPECT_EQ(a.files[0].renderRevision.size(), 16u);
  EXPECT_NE(a.files[0].renderRevision, project({projectionInput("edit", 2, 3)}, "", "dev").files[0].renderRevision);
  EXPECT_NE(a.files[0].renderRevision, project({projectionInput("edit", 2, 4)}).files[0].renderRevision);
}

TEST_F(RemoteProjectionTest, WithoutMappersEveryMarkerFallsBack) {
  MarkerServices none;
  RemoteProjectionRequest r;
  r.workspaceRoot = repo_.root();
  r.currentBranch = "main";
  r.markers = {projectionInput("edit", 4, 4)};
  auto got = getRenderableRemoteMarkers(Context::background(), none, r).value();
  EXPECT_EQ(got.files[0].markers[0].displayStart, 4);
  EXPECT_EQ(got.files[0].markers[0].projectionConfidence, "context_fallback");
}

}  // namespace
}  // namespace rerev::markers
