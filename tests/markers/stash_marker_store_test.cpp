/*
 * Checks the marker store, a JSON file in the repository's git directory, through loading, saving,
 * clearing, pruning and rebuilding. The helpers form a path: autoStash() makes a stash, refresh()
 * turns the stashes into one container per branch, and load() reads back what reached the disk.
 * The clock returns now_, in milliseconds, so a test ages the store by moving that member forward.
 * The later tests disturb the file itself, by killing a writer in the middle of a save or by
 * swapping the folder for a link.
 */
#include "markers/stash_marker_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/file_ops.h"
#include "common/path.h"
#include "common/record_stream.h"
#include "markers/marker_content.h"
#include "markers/state_file.h"
#include "support/folder_flipper.h"
#include "support/git_repo.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"
#include "stash_helpers.h"

namespace rerev::markers {
namespace {

using rerev::testing::GitRepo;

// Milliseconds, the unit of the store's times. The product is 86,400,000, which still fits an int,
// so nothing overflows before it is widened to 64 bits.
constexpr int64_t kDay = 24 * 60 * 60 * 1000;
constexpr int64_t kNow = 1'800'000'000'000;

class StashMarkerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.commitFile("a.txt", "1\n2\n3\n", "first");
    svc_.clock = [this] { return now_; };
  }

  std::string storeFile() const { return repo_.path(".git/zenk/stash-markers.json"); }
  PersistedStashMarkerStore load() {
    auto s = loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root());
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : PersistedStashMarkerStore{};
  }
  void save(PersistedStashMarkerStore store) {
    // On failure ASSERT_TRUE leaves only this helper, and the calling test runs on. The macro may
    // be used here because the function returns nothing.
    ASSERT_TRUE(savePersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root(), store));
  }
  StashMarkerRefreshSummary refresh(const std::string& branch = "") {
    auto r = refreshStashMarkerContainers(Context::background(), svc_, repo_.root(), branch);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : StashMarkerRefreshSummary{};
  }
  void autoStash(const std::string& branch, const std::string& content) {
    testing::writeChanged(repo_, "a.txt", content);
    testing::stashAs(repo_, "Zenk: Auto-stash for " + branch);
  }
  // Has no markers and no resolved time, so a test that needs either adds it afterwards.
  static PersistedStashMarkerContainer container(const std::string& branch, int64_t updatedAt) {
    PersistedStashMarkerContainer c;
    c.sourceBranch = branch;
    c.source = kStashMarkerSource;
    c.updatedAt = updatedAt;
    return c;
  }

  GitRepo repo_ = GitRepo::create();
  MarkerServices svc_;
  int64_t now_ = kNow;
};

TEST_F(StashMarkerStoreTest, ClearOnARepositoryWithoutTheFileWritesAnEmptyStore) {
  EXPECT_EQ(load().containers.size(), 0u);
  // Pruning an absent store finds nothing to drop and creates no file. Clearing writes one even
  // though there was no container to remove.
  ASSERT_TRUE(pruneStashMarkerContainers(Context::background(), svc_, repo_.root()));
  EXPECT_FALSE(repo_.exists(".git/zenk/stash-markers.json"));
  ASSERT_TRUE(clearStashMarkerContainer(Context::background(), svc_, repo_.root(), "main"));
  EXPECT_EQ(*fs::readFile(storeFile()), "{\n  \"version\": 1,\n  \"containers\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(storeFile().c_str(), &st), 0);
  // The mask strips the file type from the mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StashMarkerStoreTest, VersionZeroOrAbsentReadsAsOne) {
  // The version is missing and "extra" is an unknown key. Neither may make the file unreadable.
  repo_.write(".git/zenk/stash-markers.json", R"({"containers":[{"sourceBranch":"x","updatedAt":5,"extra":1}]})");
  auto s = load();
  EXPECT_EQ(s.version, 1);
  ASSERT_EQ(s.containers.size(), 1u);
  // A null list reads as an empty one.
  repo_.write(".git/zenk/stash-markers.json", R"({"version":0,"containers":null})");
  EXPECT_EQ(load().version, 1);
  repo_.write(".git/zenk/stash-markers.json", R"({"version":3})");
  EXPECT_EQ(load().version, 3);
  auto kept = load();
  // Loading keeps an unfamiliar version such as 3 as it stands, but saving stamps the file with 1
  // again.
  save(kept);
  EXPECT_EQ(load().version, 1);
}

TEST_F(StashMarkerStoreTest, AnUndecodableFileFailsEveryOperationAndStaysAsItIs) {
  repo_.write(".git/zenk/stash-markers.json", "{not json");
  EXPECT_FALSE(loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root()));
  EXPECT_FALSE(refreshStashMarkerContainers(Context::background(), svc_, repo_.root(), ""));
  EXPECT_FALSE(clearStashMarkerContainer(Context::background(), svc_, repo_.root(), "main"));
  EXPECT_FALSE(pruneStashMarkerContainers(Context::background(), svc_, repo_.root()));
  // The operations that write must stop at the failed load. Going on with an empty store would
  // overwrite whatever the file still holds.
  EXPECT_EQ(repo_.read(".git/zenk/stash-markers.json"), "{not json");
  // Well-formed JSON with a value of the wrong type. The error has a kind of its own and names the
  // field.
  repo_.write(".git/zenk/stash-markers.json", R"({"version":"one"})");
  auto err = loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), ErrorKind::kJsonType) << err.error().text();
  EXPECT_EQ(err.error().text(), "version: expected a 64-bit integer, found a string");
}

// The state files live in the git directory, where anything may stand in their place:
// a FIFO must not stall the daemon, nor a folder be taken for an empty store.
TEST_F(StashMarkerStoreTest, AStateFileThatIsNotARegularFileFailsWithoutBlocking) {
  const std::vector<std::string> files{".git/zenk/stash-markers.json", ".git/zenk/path-lineage.json"};
  for (const auto& kind : {"fifo", "folder"}) {
    for (const auto& file : files) {
      SCOPED_TRACE(std::string(kind) + " " + file);
      // Nothing has been saved yet, so the folder has to be made before something can be put into
      // it.
      ASSERT_TRUE(fs::mkdirAllByPath(path::dir(repo_.path(file)), 0755));
      // The variable is a plain C string, and the view makes the comparison look at the text
      // instead of the pointers.
      if (std::string_view(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(repo_.path(file).c_str(), 0644), 0);
      } else {
        ASSERT_TRUE(fs::mkdirAllByPath(repo_.path(file), 0755));
      }
      // The path is given relative to the git directory, so the leading ".git/" is cut off and
      // "zenk/stash-markers.json" is left, for example.
      auto read = readStateFile(repo_.path(".git"), file.substr(std::string_view(".git/").size()));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::kNotRegularFile) << read.error().text();
      // Frees the name for the next kind, which is created at the same path.
      std::filesystem::remove(repo_.path(file));
    }
  }
  // Opening a FIFO for reading normally waits until a writer comes along, so a mistake here would
  // show as a test that hangs rather than one that fails.
  ASSERT_EQ(::mkfifo(storeFile().c_str(), 0644), 0);
  EXPECT_FALSE(refreshStashMarkerContainers(Context::background(), svc_, repo_.root(), ""));
  EXPECT_FALSE(clearStashMarkerContainer(Context::background(), svc_, repo_.root(), "main"));
  EXPECT_FALSE(pruneStashMarkerContainers(Context::background(), svc_, repo_.root()));
  EXPECT_TRUE(std::filesystem::is_fifo(storeFile()));  // left as it was
}

TEST_F(StashMarkerStoreTest, NotARepositoryTouchesNothing) {
  rerev::testing::TempDir dir;
  auto r = refreshStashMarkerContainers(Context::background(), svc_, dir.path(), "");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with the prefix. What git itself adds after it is left open.
  EXPECT_EQ(r.error().text().rfind("git rev-parse --git-dir failed: exit status 128\n", 0), 0u) << r.error().text();
  EXPECT_FALSE(clearStashMarkerContainer(Context::background(), svc_, dir.path(), "main"));
  // The failed calls must not have created a git directory in the plain folder.
  EXPECT_FALSE(fs::stat(dir.file(".git")));
}

TEST_F(StashMarkerStoreTest, PruneDropsOldAndLongResolvedContainers) {
  PersistedStashMarkerStore s;
  s.containers.push_back(container("fresh", kNow - kDay));
  s.containers.push_back(container("old", kNow - 8 * kDay));
  auto resolved = container("resolved", kNow);
  // Updated just now but resolved eight days ago. The resolved time alone is enough to drop it.
  resolved.resolvedAt = kNow - 8 * kDay;
  s.containers.push_back(resolved);
  // Exactly seven days old, which is still kept: a container has to be older than that to go.
  auto edge = container("edge", kNow - 7 * kDay);
  s.containers.push_back(edge);
  EXPECT_TRUE(prunePersistedStashMarkerStore(s, kNow));
  ASSERT_EQ(s.containers.size(), 2u);
  EXPECT_EQ(s.containers[0].sourceBranch, "fresh");
  EXPECT_EQ(s.containers[1].sourceBranch, "edge");
  // The result says whether anything was dropped, and a second run at the same time finds nothing
  // more.
  EXPECT_FALSE(prunePersistedStashMarkerStore(s, kNow));

  save(s);
  // Two days later "fresh" is three days old and "edge" nine, so only the first survives.
  now_ = kNow + 2 * kDay;
  ASSERT_TRUE(pruneStashMarkerContainers(Context::background(), svc_, repo_.root()));
  ASSERT_EQ(load().containers.size(), 1u);
  EXPECT_EQ(load().containers[0].sourceBranch, "fresh");
}

TEST_F(StashMarkerStoreTest, IdentifiersAndContainers) {
  std::string id = stashMarkerId("a.txt", "insertion", 3, 3, std::nullopt, "main", "rev", "stash@{0}", "", "");
  EXPECT_EQ(id.size(), 16u);
  // Blanks around the path do not change the identifier, and an absent anchor counts the same as
  // 0. An anchor of 1, below, gives another identifier.
  EXPECT_EQ(id, stashMarkerId(" a.txt ", "insertion", 3, 3, 0, "main", "rev", "stash@{0}", "", ""));
  EXPECT_NE(id, stashMarkerId("a.txt", "insertion", 3, 3, 1, "main", "rev", "stash@{0}", "", ""));
  // Passing the content or passing its hash leads to the same identifier, so a marker that carries
  // only the hash can still be matched.
  EXPECT_EQ(stashMarkerId("a", "edit", 1, 1, {}, "b", "", "", "x", ""),
            stashMarkerId("a", "edit", 1, 1, {}, "b", "", "", "", markerContentHash("x")));

  StashMarker m;
  m.filePath = "dir\\b.txt";
  m.changeKind = "edit";
  m.sourceStart = 2;
  m.sourceEnd = 2;
  m.sourceBranch = "main";
  m.stashRef = "stash@{0}";
  m.changeContent = " x\r\n";
  StashMarker n = m;
  n.sourceRevision = "abc";
  auto c = buildPersistedContainer("main", {m, n}, kNow);
  // The first marker has no revision, so the container's has to come from the second.
  EXPECT_EQ(c.sourceRevision, "abc");
  EXPECT_EQ(c.source, "git_stash");
  EXPECT_EQ(c.updatedAt, kNow);
  EXPECT_FALSE(c.resolvedAt);
  ASSERT_EQ(c.markers.size(), 2u);
  EXPECT_EQ(c.markers[0].filePath, "dir/b.txt");
  // The content is stored without the surrounding blank and the line ending, and the backslash in
  // the path has become a slash.
  EXPECT_EQ(c.markers[0].changeContent, "x");
  EXPECT_EQ(c.markers[0].changeContentHash.size(), 64u);
  EXPECT_EQ(c.markers[0].createdAt, kNow);
  EXPECT_EQ(c.markers[0].updatedAt, kNow);
}

TEST_F(StashMarkerStoreTest, RefreshBuildsOneContainerPerBranch) {
  autoStash("main", "1\nTWO\n3\n");
  repo_.git({"checkout", "-q", "-b", "dev"});  // git's list line names the branch stashed on
  autoStash("dev", "1\n2\nTHREE\n");
  repo_.git({"checkout", "-q", "main"});
  auto summary = refresh();
  EXPECT_EQ(summary.refreshedBranches, 2);
  EXPECT_EQ(summary.markerCount, 2);
  EXPECT_EQ(*json::toText(summary),
            "{\"workspaceRoot\":\"" + repo_.root() + "\",\"refreshedBranches\":2,\"markerCount\":2,"
                                                     "\"source\":\"git_stash\"}");
  auto s = load();
  ASSERT_EQ(s.containers.size(), 2u);
  EXPECT_EQ(s.containers[0].sourceBranch, "dev");  // sorted by branch
  EXPECT_EQ(s.containers[1].sourceBranch, "main");
  EXPECT_EQ(s.containers[1].markers[0].changeContent, "TWO");
  // The main stash was made first, and the one on dev then pushed it down from index 0 to 1.
  EXPECT_EQ(s.containers[1].markers[0].stashRef, "stash@{1}");
  EXPECT_EQ(s.containers[1].updatedAt, kNow);
  EXPECT_EQ(repo_.read(".git/zenk/stash-markers.json").back(), '}');  // no final line feed

  // A second refresh later keeps the identifiers and renews every time.
  std::string id = s.containers[1].markers[0].markerId;
  // No stash is added between the two refreshes, so references and contents are unchanged and the
  // identifiers must be too. The times are renewed, createdAt included.
  now_ += 1000;
  refresh();
  auto again = load();
  EXPECT_EQ(again.containers[1].markers[0].markerId, id);
  EXPECT_EQ(again.containers[1].updatedAt, kNow + 1000);
  EXPECT_EQ(again.containers[1].markers[0].createdAt, kNow + 1000);
}

TEST_F(StashMarkerStoreTest, RefreshWithAFilter) {
  autoStash("main", "1\nTWO\n3\n");
  refresh();
  PersistedStashMarkerStore s = load();
  const int64_t builtAt = s.containers[0].updatedAt;
  // Put in by hand because a refresh would not build a container for a branch without an
  // auto-stash.
  s.containers.push_back(container("stale", kNow));  // no auto-stash of its own
  save(s);

  now_ += 5000;
  // The filter limits which branches are rebuilt, not which are cleaned up. No auto-stash belongs
  // to "nobody", so nothing is rebuilt, but containers without a stash still go.
  auto summary = refresh("nobody");
  EXPECT_EQ(summary.refreshedBranches, 0);
  EXPECT_EQ(summary.sourceBranch, "nobody");
  auto after = load();
  ASSERT_EQ(after.containers.size(), 1u);  // "stale" went although it was not selected
  EXPECT_EQ(after.containers[0].sourceBranch, "main");
  EXPECT_EQ(after.containers[0].updatedAt, builtAt);  // not selected: untouched

  summary = refresh("main");
  EXPECT_EQ(summary.refreshedBranches, 1);
  EXPECT_EQ(load().containers[0].updatedAt, kNow + 5000);
}

TEST_F(StashMarkerStoreTest, RefreshWithoutAutoStashesEmptiesTheStore) {
  PersistedStashMarkerStore s;
  s.containers.push_back(container("main", kNow));
  save(s);
  // With no auto-stash left, the saved container has nothing behind it and is removed, although it
  // is not old.
  auto summary = refresh();
  EXPECT_EQ(summary.refreshedBranches, 0);
  EXPECT_TRUE(load().containers.empty());
}

TEST_F(StashMarkerStoreTest, RefreshKeepsAResolvedTimeOnlyUntilTheRebuild) {
  autoStash("main", "1\nTWO\n3\n");
  refresh();
  auto s = load();
  s.containers[0].resolvedAt = kNow - kDay;
  s.containers.push_back(container("dev", kNow));
  s.containers.back().resolvedAt = kNow;
  save(s);
  EXPECT_EQ(load().containers[1].resolvedAt, kNow - kDay);  // "dev" sorts first
  // "dev" has no auto-stash and is removed, which moves "main" to index 0. Its container is built
  // anew from the stash, so the resolved time set by hand is lost.
  refresh("main");
  EXPECT_FALSE(load().containers[0].resolvedAt);
}

TEST_F(StashMarkerStoreTest, SavingSortsContainersAndMarkers) {
  PersistedStashMarkerStore s;
  auto b = container("b", 1);
  auto a = container("a", 1);
  for (auto [path, start, id] : {std::tuple{"z.txt", 1, "1"}, {"a.txt", 9, "2"}, {"a.txt", 2, "4"}, {"a.txt", 2, "3"}}) {
    PersistedStashMarker m;
    m.filePath = path;
    m.sourceStart = start;
    m.sourceEnd = start;
    m.markerId = id;
    a.markers.push_back(m);
  }
  // Stored in the wrong order on purpose, as are the markers inside "a".
  s.containers = {b, a};
  save(s);
  auto got = load();
  EXPECT_EQ(got.containers[0].sourceBranch, "a");
  std::vector<std::string> ids;
  for (const auto& m : got.containers[0].markers) ids.push_back(m.markerId);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "2", "1"}));
}

// A save killed at any moment leaves the old store or the new one, never a cut one.
TEST_F(StashMarkerStoreTest, AKilledWriterLeavesAWholeStore) {
  PersistedStashMarkerStore big;
  auto c = container("main", kNow);
  // 3000 markers of 100 characters each make a file of more than 300,000 bytes, which gives the
  // kill a fair chance to fall in the middle of a save.
  for (int i = 0; i < 3000; ++i) {
    PersistedStashMarker m;
    m.markerId = std::to_string(100000 + i);
    m.filePath = "f.txt";
    m.sourceStart = i + 1;
    m.sourceEnd = i + 1;
    m.changeContent = std::string(100, 'x');
    c.markers.push_back(m);
  }
  big.containers.push_back(c);
  save(big);
  const std::string file = storeFile();
  PersistedStashMarkerStore copy = big;
  for (int round = 0; round < 5; ++round) {
    // Later each round, so that the kills fall on different saves.
    ASSERT_TRUE(rerev::testing::killWriterMidSave(path::dir(file), round + 1, [&](int n) {
      // Changes a value with each save, so successive files differ while the number of markers
      // stays at 3000.
      copy.containers[0].updatedAt = n;
      auto text = json::toText(copy, 2);
      // Writes the text directly into the git directory, so no git has to be started for each
      // save. A failed write is ignored because the load below is what decides.
      ignoreFailure(writeStateFile(repo_.path(".git"), "zenk/stash-markers.json", *text));
    }));
    // A file cut off part way would be broken JSON and fail to load. The count then shows that no
    // markers were lost.
    auto s = load();
    ASSERT_EQ(s.containers.size(), 1u) << "round " << round;
    EXPECT_EQ(s.containers[0].markers.size(), 3000u) << "round " << round;
  }
}

// The marker files' folder in the git directory swapped for a link to an outside folder,
// again and again, while the store is loaded and saved: the save lands in the git
// directory or not at all, and the sweep of killed saves' leftovers removes nothing
// outside (a file there named as a dead writer's temporary file stays).
TEST_F(StashMarkerStoreTest, NothingLandsOrGoesOutsideWhileTheStateFolderIsSwapped) {
  rerev::testing::TempDir out("rerev-markers-out-");
  // A child that ends at once and is waited for leaves a process number that belonged to a writer
  // no longer running. The sweep has to take the planted file for such a writer's leftover.
  pid_t dead = ::fork();
  // Leaves without running exit handlers or flushing buffers copied from the test process, which
  // would otherwise print output twice.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The first file has the store's own name, so a save that followed the link would replace it.
  out.write("stash-markers.json", "not rerev's\n");
  out.write(".stash-markers.json.tmp-" + std::to_string(dead) + "-1", "not rerev's\n");
  // Maps each file name to its content, so one comparison catches files that were added, removed
  // or changed.
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) {
      files[e.path().filename().string()] = *fs::readFile(e.path().string());
    }
    return files;
  };
  const auto outside = listing();
  // Creates the real folder first, because the flipper needs something to swap with the link.
  save(PersistedStashMarkerStore{});
  std::filesystem::create_symlink(out.path(), repo_.path(".git/zenk-elsewhere"));
  {
    rerev::testing::FolderFlipper flipper(repo_.path(".git/zenk"), repo_.path(".git/zenk-elsewhere"));
    for (int i = 0; i < 300; ++i) {
      PersistedStashMarkerStore store;
      store.containers.push_back(container("b" + std::to_string(i), i));
      (void)loadPersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root());
      (void)savePersistedStashMarkerStore(Context::background(), git::systemGitRunner(), repo_.root(), store);
      // The results of the load and the save are ignored because a swap may make either fail. What
      // counts is that the outside folder is the same after each round, which also tells which
      // round broke it.
      ASSERT_EQ(listing(), outside) << "round " << i;
    }
    // Guards the test itself: if no swap had taken place, the loop would have shown nothing.
    EXPECT_GT(flipper.stop(), 0);
  }
  // Looks once more after the swapping has ended, for anything the last round left behind.
  EXPECT_EQ(listing(), outside);
}

}  // namespace
}  // namespace rerev::markers
