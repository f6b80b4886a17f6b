/*
 * Checks which markers offer an action at a given line. The tests build remote markers, send them
 * with a path and a line through getMarkerActionsAtLine against a real git repository, and compare
 * the returned actions. The outcome depends on the marker's displayed range, the text now in the
 * file and the file the path resolves to.
 */
#include "markers/marker_actions.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tracker_mappers.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

// The default client has blanks around it, so a test that expects "bob" also shows that the client
// id is trimmed.
RenderableRemoteMarkerInput input(std::string kind, int64_t start, int64_t end, std::string path = "src/a.ts",
                                  std::string client = " bob ") {
  RenderableRemoteMarkerInput m;
  m.filePath = std::move(path);
  m.clientId = std::move(client);
  m.sourceBranch = "main";
  m.changeKind = std::move(kind);
  m.baselineStart = start;
  m.baselineEnd = end;
  return m;
}

class MarkerActionsTest : public ::testing::Test {
 protected:
  // Line n reads "l" followed by n, which lets a test supply content that already stands at its
  // line.
  void SetUp() override {
    std::string text;
    for (int i = 1; i <= 12; ++i) text += "l" + std::to_string(i) + "\n";
    repo_.commitFile("src/a.ts", text, "first");
    svc_.mappers = &mappers_;
  }
  std::vector<MarkerActionAtLine> at(const std::string& path, int64_t line,
                                     std::vector<RenderableRemoteMarkerInput> markers) {
    RemoteProjectionRequest r;
    r.workspaceRoot = repo_.root();
    r.currentBranch = "main";
    r.visibleFiles = {path};
    r.markers = std::move(markers);
    r.projectionPurpose = "interactive";
    auto actions = getMarkerActionsAtLine(Context::background(), svc_, path, line, r);
    EXPECT_TRUE(actions.has_value()) << actions.error().text();
    // A failed call is recorded as a test failure and then becomes an empty list, so the test goes
    // on without reading a value that is not there.
    return actions.value_or(std::vector<MarkerActionAtLine>{});
  }

  // Members are built in the order declared: mappers_ is constructed from tracker_, so tracker_
  // must come first.
  GitRepo repo_ = GitRepo::create();
  tracker::Tracker tracker_;
  testing::TrackerMappers mappers_{tracker_};
  MarkerServices svc_;
};

TEST_F(MarkerActionsTest, LinesInsideAnEditsDisplayRange) {
  auto markers = std::vector{input("edit", 3, 5), input("deletion", 9, 9)};
  auto got = at("src/a.ts", 4, markers);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (MarkerActionAtLine{"src/a.ts", "bob", 3, 5, "edit", true}));
  EXPECT_EQ(*json::toText(got[0]), "{\"filePath\":\"src/a.ts\",\"clientId\":\"bob\",\"baselineStart\":3,"
                                   "\"baselineEnd\":5,\"changeType\":\"edit\",\"previewAvailable\":true}");
  EXPECT_TRUE(at("src/a.ts", 6, markers).empty());
  EXPECT_EQ(at("src/a.ts", 9, markers).size(), 1u);
}

TEST_F(MarkerActionsTest, StackedInsertionsGiveTheLeadersActionOnly) {
  auto a = input("insertion", 6, 6, "src/a.ts", "bob");
  auto b = input("insertion", 6, 6, "src/a.ts", "carol");
  auto c = input("insertion", 6, 6, "src/a.ts", "dave");
  auto got = at("src/a.ts", 7, {c, b, a});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].clientId, "bob");
  EXPECT_TRUE(at("src/a.ts", 6, {a}).empty());
}

TEST_F(MarkerActionsTest, MaterialisedAndForeignMarkersGiveNothing) {
  auto done = input("edit", 2, 2);
  done.changeContent = "l2";
  EXPECT_TRUE(at("src/a.ts", 2, {done}).empty());
  EXPECT_TRUE(at("src/a.ts", 2, {input("edit", 2, 2, "src/b.ts")}).empty());
  EXPECT_TRUE(at("src/a.ts", 2, {}).empty());
}

TEST_F(MarkerActionsTest, SpellingsOfThePathFindTheSameMarkers) {
  auto plain = input("edit", 2, 2, "src/a.ts");
  auto dotted = input("edit", 2, 2, "./src/a.ts", "carol");
  // The asked path and the marker's own path are both brought to one form, so each of these
  // spellings finds both markers.
  for (std::string asked : {"src/a.ts", "./src/a.ts", "src\\a.ts", "/src/a.ts"}) {
    auto got = at(asked, 2, {plain, dotted});
    ASSERT_EQ(got.size(), 2u) << asked;
    EXPECT_EQ(got[0].filePath, "src/a.ts");
  }
}

TEST_F(MarkerActionsTest, WithoutMappersNothingIsAnswered) {
  // Default services carry no mappers. The answer is then an empty list and not an error, since
  // value() would throw on one.
  MarkerServices none;
  RemoteProjectionRequest r;
  r.workspaceRoot = repo_.root();
  r.markers = {input("edit", 2, 2)};
  EXPECT_TRUE(getMarkerActionsAtLine(Context::background(), none, "src/a.ts", 2, r).value().empty());
}

}  // namespace
}  // namespace rerev::markers
