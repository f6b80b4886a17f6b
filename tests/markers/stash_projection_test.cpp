/*
 * Runs the projection of stored stash markers onto a file's present lines against a real git
 * repository. Each test puts markers in the persisted store or makes real stashes, sends a
 * request, and checks where the markers land and whether they can be rendered. The store decides
 * the source: without containers it is filled from git's stashes, otherwise it is used as it
 * stands. Placement then depends on the current branch, recorded path moves, the working tree and
 * any document state sent along, while the request's purpose decides whether a poor match is still
 * shown.
 */
#include "markers/stash_projection.h"

#include <gtest/gtest.h>

#include "markers/marker_content.h"
#include "markers/path_lineage_store.h"
#include "markers/stash_marker_store.h"
#include "stash_helpers.h"
#include "support/git_repo.h"
#include "tracker_mappers.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

class StashProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = repo_.commitFile("a.txt", "1\n2\n3\n4\n5\n6\n", "first");
    svc_.mappers = &mappers_;
  }

  // This returns a value, so a fatal assertion can't be used here: a failure is recorded and an
  // empty response handed back.
  RenderableStashMarkersResponse project(StashProjectionRequest r) {
    if (r.workspaceRoot.empty()) r.workspaceRoot = repo_.root();
    auto got = getRenderableStashMarkers(Context::background(), svc_, r);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got ? *got : RenderableStashMarkersResponse{};
  }
  StashProjectionRequest request(std::string currentBranch = "main") {
    StashProjectionRequest r;
    r.workspaceRoot = repo_.root();
    r.currentBranch = std::move(currentBranch);
    return r;
  }
  // Stores one container of `branch` holding the given markers.
  void store(const std::string& branch, const std::vector<StashMarker>& markers) {
    // Load, append and save keep earlier containers, so a second call adds to the store instead of
    // replacing it.
    auto s = loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root());
    ASSERT_TRUE(s);
    s->containers.push_back(buildPersistedContainer(branch, markers, 1000));
    ASSERT_TRUE(savePersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root(), *s));
  }
  // The source revision is the first commit, so the line numbers given here refer to the six lines
  // written in SetUp.
  StashMarker marker(std::string kind, int64_t start, int64_t end, std::string content = "",
                     std::string path = "a.txt") {
    StashMarker m;
    m.filePath = std::move(path);
    m.changeKind = std::move(kind);
    m.sourceStart = start;
    m.sourceEnd = end;
    if (m.changeKind == "insertion") m.sourceAnchor = start;
    m.sourceBranch = "main";
    m.sourceRevision = base_;
    m.stashRef = "stash@{0}";
    m.changeContent = std::move(content);
    return m;
  }

  GitRepo repo_ = GitRepo::create();
  std::string base_;
  // The order of these members matters: the mappers are built from the tracker, and the services
  // point at the mappers, so each must be declared after what it uses.
  tracker::Tracker tracker_;
  testing::TrackerMappers mappers_{tracker_};
  MarkerServices svc_;
};

// The first request finds no stashes and leaves no containers behind, so the second still reads
// from git and finds the new stash. From then on the store has a container and further stashes are
// not picked up.
TEST_F(StashProjectionTest, AnEmptyStoreIsFilledFromGitFirst) {
  auto r = project(request());
  EXPECT_EQ(r.source, "git_stash");
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.markerCount, 0);
  EXPECT_EQ(*json::toText(r), "{\"workspaceRoot\":\"" + repo_.root() +
                                  "\",\"currentBranch\":\"main\",\"fallbackToAll\":false,\"source\":\"git_stash\","
                                  "\"markerCount\":0,\"fileCount\":0,\"files\":[]}");

  testing::writeChanged(repo_, "a.txt", "1\nTWO\n3\n4\n5\n6\n");
  testing::stashAs(repo_, "Zenk: Auto-stash for main");
  r = project(request());
  EXPECT_EQ(r.source, "git_stash");
  ASSERT_EQ(r.files.size(), 1u);
  const auto& m = r.files[0].markers.at(0);
  EXPECT_EQ(m.changeKind, "edit");
  EXPECT_EQ(m.displayStart, 2);
  EXPECT_EQ(m.displayEnd, 2);
  EXPECT_EQ(m.projectionMethod, "baseline");
  EXPECT_EQ(m.projectionConfidence, "exact");
  EXPECT_TRUE(m.isRenderable);

  // A store that has containers is used as it is, even when the stashes changed.
  testing::writeChanged(repo_, "a.txt", "1\n2\n3\n4\nFIVE\n6\n");
  testing::stashAs(repo_, "Zenk: Auto-stash for main");
  r = project(request());
  EXPECT_EQ(r.source, "persisted");
  EXPECT_EQ(r.markerCount, 1);
}

TEST_F(StashProjectionTest, AFilterOnAnEmptyStoreRefreshesOnlyThatBranch) {
  testing::writeChanged(repo_, "a.txt", "1\nTWO\n3\n4\n5\n6\n");
  testing::stashAs(repo_, "Zenk: Auto-stash for main");
  repo_.git({"checkout", "-q", "-b", "dev"});
  testing::writeChanged(repo_, "a.txt", "1\n2\n3\nFOUR\n5\n6\n");
  testing::stashAs(repo_, "Zenk: Auto-stash for dev");
  repo_.git({"checkout", "-q", "main"});
  auto req = request();
  req.sourceBranchFilter = "dev";
  auto r = project(req);
  EXPECT_EQ(r.source, "git_stash");
  EXPECT_FALSE(r.fallbackToAll);
  ASSERT_EQ(r.markerCount, 1);
  EXPECT_EQ(r.files[0].markers[0].sourceBranch, "dev");
  auto s = loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root());
  ASSERT_EQ(s->containers.size(), 1u);
  EXPECT_EQ(s->containers[0].sourceBranch, "dev");

  // The store now holds dev's container, so nothing is read from git again. A filter that matches
  // no container shows them all and says so, while the response still names the filter asked for.
  req.sourceBranchFilter = "nobody";
  r = project(req);
  EXPECT_TRUE(r.fallbackToAll);
  EXPECT_EQ(r.sourceBranchFilter, "nobody");
  EXPECT_EQ(r.markerCount, 1);
}

TEST_F(StashProjectionTest, MovedFilesUseTheirNewPathAndItsDocumentState) {
  store("main", {marker("edit", 2, 3, "x"), marker("edit", 1, 1, "y", "other.txt")});
  ASSERT_TRUE(recordPathMove(Context::background(), svc_, repo_.root(), "main", "a.txt", "b.txt", ""));
  auto req = request();
  req.visibleFiles = {"b.txt"};
  RenderableStashMarkerDocumentState doc;
  doc.filePath = "b.txt";
  doc.lineCount = 20;
  doc.documentMutations = {mapping::DocumentLineMutation{1, 0, 2, 0}};  // two lines typed at the top
  req.documentStates = {doc};
  auto r = project(req);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].filePath, "b.txt");
  EXPECT_EQ(r.markerCount, 1);
  EXPECT_EQ(r.fileCount, 1);
  const auto& m = r.files[0].markers[0];
  EXPECT_EQ(m.filePath, "b.txt");
  EXPECT_EQ(m.displayStart, 4);
  EXPECT_EQ(m.displayEnd, 5);
}

TEST_F(StashProjectionTest, GradesAndPlacement) {
  auto badEdit = marker("edit", 0, 2, "q");
  auto topInsertion = marker("insertion", 0, 0, "new top");
  auto materialised = marker("insertion", 2, 2, "3");
  auto deletion = marker("deletion", 5, 6);
  store("main", {badEdit, topInsertion, materialised, deletion});
  auto r = project(request());
  ASSERT_EQ(r.files.size(), 1u);
  const auto& list = r.files[0].markers;
  ASSERT_EQ(list.size(), 4u);
  // deletion, edit, insertion (by kind), insertions by anchor line.
  EXPECT_EQ(list[0].changeKind, "deletion");
  EXPECT_TRUE(list[0].isRenderable);
  EXPECT_EQ(list[1].changeKind, "edit");
  EXPECT_FALSE(list[1].isRenderable);
  EXPECT_EQ(list[1].staleReason, "invalid_payload");
  EXPECT_EQ(list[2].anchorDisplayLine, 0);
  EXPECT_EQ(list[2].insertionDisplayLine, 1);
  EXPECT_TRUE(list[2].isRenderable);
  EXPECT_EQ(list[3].insertionDisplayLine, 3);
  EXPECT_EQ(list[3].staleReason, "materialized");
  EXPECT_TRUE(list[3].isMaterializedInTarget);
  EXPECT_FALSE(list[3].isRenderable);
}

TEST_F(StashProjectionTest, UnknownCurrentBranchAndBufferBounds) {
  store("main", {marker("edit", 5, 6, "zz")});
  auto req = request("no-such-branch");
  auto r = project(req);
  EXPECT_TRUE(r.files[0].markers[0].isRenderable);
  EXPECT_EQ(r.files[0].markers[0].projectionConfidence, "context_fallback");
  req.projectionPurpose = "reload_reconcile";
  r = project(req);
  EXPECT_EQ(r.files[0].markers[0].staleReason, "mapping_miss");

  auto small = request();
  RenderableStashMarkerDocumentState doc;
  doc.filePath = "a.txt";
  doc.lineCount = 4;
  small.documentStates = {doc};
  r = project(small);
  const auto& m = r.files[0].markers[0];
  EXPECT_EQ(m.displayStart, 4);
  EXPECT_EQ(m.displayEnd, 4);
  EXPECT_EQ(m.projectionMethod, "clamp");
  EXPECT_EQ(m.projectionConfidence, "clamped");
  EXPECT_TRUE(m.isRenderable);
  small.projectionPurpose = "RELOAD_RECONCILE";
  EXPECT_EQ(project(small).files[0].markers[0].staleReason, "out_of_bounds");
}

TEST_F(StashProjectionTest, WorkingTreeChangesMoveTheMarkers) {
  store("main", {marker("edit", 4, 4, "vier")});
  testing::writeChanged(repo_, "a.txt", "0\n00\n1\n2\n3\n4\n5\n6\n");
  auto r = project(request());
  // The two lines added at the top of the file move the marker from 4 to 6, with no document state
  // sent.
  EXPECT_EQ(r.files[0].markers[0].displayStart, 6);
}

TEST_F(StashProjectionTest, RenderRevisions) {
  store("main", {marker("edit", 2, 2, "x"), marker("insertion", 4, 4, "y")});
  auto a = project(request());
  auto b = project(request());
  EXPECT_EQ(a.files[0].renderRevision, b.files[0].renderRevision);
  EXPECT_EQ(a.files[0].renderRevision.size(), 16u);
  auto other = project(request("dev"));
  EXPECT_NE(a.files[0].renderRevision, other.files[0].renderRevision);
  // A file without markers has this fixed word as its revision instead of the usual 16 characters.
  EXPECT_EQ(renderRevisionForFile({}, "main"), "empty");
}

// A store that is not valid JSON must give an error and not pass for an empty one, which would be
// filled from git. The function is called directly because the project helper would record the
// expected error as a test failure.
TEST_F(StashProjectionTest, AStoreThatCannotBeLoadedFails) {
  repo_.write(".git/zenk/stash-markers.json", "]");
  auto r = getRenderableStashMarkers(Context::background(), svc_, request());
  EXPECT_FALSE(r);
  rerev::testing::TempDir notARepo;
  auto req = request();
  req.workspaceRoot = notARepo.path();
  EXPECT_FALSE(getRenderableStashMarkers(Context::background(), svc_, req));
}

}  // namespace
}  // namespace rerev::markers
