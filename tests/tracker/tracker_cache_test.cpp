// The tracker's caches with a replaceable clock and a scripted git: lifetimes, caps,
// clears, signatures, and what is (and is not) stored. A call whose answer a test does
// not read is made for what it leaves in the caches, and its result cast to void.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "tracker/line_uuids.h"
#include "tracker/tracker.h"

namespace rerev::tracker {
namespace {

// A git that answers from a script: "diff" prints one hunk header per call (its old
// start is the number of diffs so far), "show" prints `showText`, "rev-parse" prints
// `tip`, "merge-base" prints "base". Every call is recorded.
struct ScriptedGit {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::atomic<int> diffs{0};
  std::string showText = "one\ntwo\n";
  int showExit = 0;
  std::string tip = "c0ffee\n";
  bool cannotStart = false;

  git::GitRunner runner() {
    return [this](const Context&, const git::GitCommand& cmd, RunResult*) -> Result<RunResult> {
      const std::vector<std::string>& args = cmd.args;
      {
        std::lock_guard lock(mu);
        calls.push_back(args);
      }
      if (cannotStart) return fail(Error("cannot start \"git\": no executable of that name on PATH"));
      auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
      RunResult r;
      if (has("diff")) {
        int n = ++diffs;
        r.out = "@@ -" + std::to_string(n) + " +" + std::to_string(n) + ",2 @@\n";
      } else if (has("show")) {
        if (showExit != 0)
          return fail(Error("exit status " + std::to_string(showExit), ErrorKind::kExit).setExitCode(showExit));
        r.out = showText;
      } else if (has("rev-parse")) {
        if (tip.empty()) return fail(Error("exit status 128", ErrorKind::kExit).setExitCode(128));
        r.out = tip;
      } else if (has("merge-base")) {
        r.out = "base\n";
      }
      return r;
    };
  }
};

struct Fixture {
  ScriptedGit git;
  int64_t nowMs = 1'000'000;
  Tracker tracker{TrackerOptions{[this] { return nowMs; }, git.runner()}};
  Context ctx = Context::background();
};

TEST(TrackerCache, DiffHunksLiveForTheLifetime) {
  Fixture f;
  auto first = f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, (std::vector<mapping::DiffHunk>{{1, 1, 1, 2}}));
  f.nowMs += 1999;
  auto second = f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(second->get(), first->get());  // the very same list
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  f.nowMs += 1;  // 2000 ms after the stored time: stale
  auto third = f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(f.tracker.gitRuns(), 2);
  EXPECT_EQ(**third, (std::vector<mapping::DiffHunk>{{2, 1, 2, 2}}));
  // Other baseline, path or root: other entries.
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD~1", "a.txt", "/repo");
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "b.txt", "/repo");
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/other");
  EXPECT_EQ(f.tracker.gitRuns(), 5);
  EXPECT_EQ(f.tracker.cacheSizes().diffHunks, 4u);
}

TEST(TrackerCache, StoredTimeIsWhenTheMissBegan) {
  Fixture f;
  // The clock moves while git runs; the entry still counts from the start of the miss.
  git::GitRunner slow = [&](const Context& c, const git::GitCommand& cmd, RunResult* p) {
    f.nowMs += 1500;
    return f.git.runner()(c, cmd, p);
  };
  Tracker tracker(TrackerOptions{[&] { return f.nowMs; }, slow});
  (void)tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  f.nowMs += 499;  // 1999 ms after the miss began
  (void)tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(tracker.gitRuns(), 1);
  f.nowMs += 1;
  (void)tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(tracker.gitRuns(), 2);
}

TEST(TrackerCache, ErrorsAreNotStored) {
  Fixture f;
  f.git.cannotStart = true;
  auto hunks = f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  ASSERT_FALSE(hunks);
  EXPECT_NE(hunks.error().text().find("no executable of that name on PATH"), std::string::npos);
  EXPECT_FALSE(f.tracker.getCompiledMapper(f.ctx, "HEAD", "a.txt", "/repo"));
  EXPECT_FALSE(f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/repo"));
  auto sizes = f.tracker.cacheSizes();
  EXPECT_EQ(sizes.diffHunks + sizes.compiledMappers + sizes.baselineContents, 0u);
  f.git.cannotStart = false;
  EXPECT_TRUE(f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo"));
}

TEST(TrackerCache, CompiledMapperReusesFreshHunks) {
  Fixture f;
  auto hunks = f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  auto mapper = f.tracker.getCompiledMapper(f.ctx, "HEAD", "a.txt", "/repo");
  ASSERT_TRUE(mapper);
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  EXPECT_EQ((*mapper)->hunks(), **hunks);
  EXPECT_EQ((*mapper)->mapBaselineLine(2), 3);
  auto again = f.tracker.getCompiledMapper(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(again->get(), mapper->get());
  f.nowMs += 2000;
  auto later = f.tracker.getCompiledMapper(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_NE(later->get(), mapper->get());
  EXPECT_EQ(f.tracker.gitRuns(), 2);
}

TEST(TrackerCache, CapDropsHalfOfOneCache) {
  Fixture f;
  for (int i = 0; i < 500; ++i) (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "f" + std::to_string(i), "/repo");
  f.tracker.getRefTip(f.ctx, "/repo", "main");
  EXPECT_EQ(f.tracker.cacheSizes().diffHunks, 500u);
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "f500", "/repo");
  EXPECT_EQ(f.tracker.cacheSizes().diffHunks, 251u);
  EXPECT_EQ(f.tracker.cacheSizes().refTips, 1u);

  for (int i = 0; i < 201; ++i) (void)f.tracker.getCompiledMapper(f.ctx, "HEAD", "m" + std::to_string(i), "/repo");
  EXPECT_EQ(f.tracker.cacheSizes().compiledMappers, 101u);  // 201 -> 201 - 100

  for (int i = 0; i < 101; ++i) (void)f.tracker.getBaselineContent(f.ctx, "HEAD", "b" + std::to_string(i), "/repo");
  EXPECT_EQ(f.tracker.cacheSizes().baselineContents, 51u);

  for (int i = 0; i < 501; ++i) f.tracker.noteSent("s" + std::to_string(i), {}, {});
  EXPECT_EQ(f.tracker.cacheSizes().lastSent, 251u);
}

// Large signatures or texts cannot hold more than each cache's budget of bytes: 500
// notes of 4 MB signatures once held about 1.9 GB.
TEST(TrackerCache, LargeEntriesStayWithinEachCachesByteBudget) {
  Fixture f;
  const std::string signature(4u << 20, 's');
  for (int i = 0; i < 40; ++i) {
    f.tracker.noteSent("s" + std::to_string(i), {}, {signature + std::to_string(i)});
    ASSERT_LE(f.tracker.cacheBytes().lastSent, Tracker::kLastSentBudgetBytes) << i;
  }
  EXPECT_GT(f.tracker.cacheSizes().lastSent, 0u);
  EXPECT_LT(f.tracker.cacheSizes().lastSent, 40u);

  f.git.showText = std::string(20u << 20, 'x') + "\n";  // one 20 MB line per file
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(f.tracker.getBaselineContent(f.ctx, "HEAD", "b" + std::to_string(i), "/repo"));
    ASSERT_LE(f.tracker.cacheBytes().baselineContents, Tracker::kBaselineContentBudgetBytes) << i;
  }
  EXPECT_GT(f.tracker.cacheSizes().baselineContents, 0u);
  EXPECT_GT(f.tracker.cacheBytes().baselineContents, 20u << 20);
}

TEST(TrackerCache, BaselineContentHasNoLifetimeAndIsKeptPerRoot) {
  Fixture f;
  f.git.showExit = 128;  // absent at the baseline
  auto none = f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/repo");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  f.git.showExit = 0;
  f.nowMs += 1'000'000;
  EXPECT_TRUE((*f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/repo"))->empty());
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  // Another repository with the same baseline name and path has its own text.
  auto other = f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/other-repo");
  EXPECT_EQ(**other, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(f.tracker.gitRuns(), 2);
  // Another failure than absence is an error, not stored.
  f.git.showExit = 1;
  auto failed = f.tracker.getBaselineContent(f.ctx, "HEAD", "c.txt", "/repo");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
  auto uuids = generateLineUuids(f.ctx, f.tracker, "id", "c.txt", "HEAD", "/repo");
  ASSERT_FALSE(uuids);
  EXPECT_EQ(uuids.error().text(), "failed to get baseline content: exit status 1");
  // clearFile forgets the entries until they are read again.
  f.git.showExit = 0;
  f.tracker.clearFile("a.txt");
  EXPECT_EQ(**f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/repo"), (std::vector<std::string>{"one", "two"}));
}

TEST(TrackerCache, ClearFileRemovesExactPathUnderEveryBaseline) {
  Fixture f;
  for (const char* base : {"HEAD", "HEAD~1", "abc:def"}) {
    (void)f.tracker.getBaselineContent(f.ctx, base, "a.txt", "/repo");
    (void)f.tracker.getBaselineContent(f.ctx, base, "dir/a.txt", "/repo");
  }
  (void)f.tracker.getBaselineContent(f.ctx, "HEAD", "a.txt", "/other");
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "a.txt", "/repo");
  EXPECT_EQ(f.tracker.cacheSizes().baselineContents, 7u);
  EXPECT_FALSE(f.tracker.clearFile("a.txt"));              // nothing had been sent
  EXPECT_EQ(f.tracker.cacheSizes().baselineContents, 3u);  // the dir/a.txt entries stay
  EXPECT_EQ(f.tracker.cacheSizes().diffHunks, 1u);         // diff caches are not touched
  f.tracker.noteSent("a.txt", {{1, 2}}, {});
  EXPECT_TRUE(f.tracker.clearFile("a.txt"));
  EXPECT_FALSE(f.tracker.clearFile("a.txt"));
}

TEST(TrackerCache, ClearDiffCacheForFileMatchesSubstrings) {
  Fixture f;
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "a.ts", "/repo");
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "src/data.ts", "/repo");
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "b.ts", "/repo");
  (void)f.tracker.getCompiledMapper(f.ctx, "HEAD", "a.ts", "/repo");
  (void)f.tracker.getBaselineContent(f.ctx, "HEAD", "a.ts", "/repo");
  f.tracker.getRefTip(f.ctx, "/repo", "a.ts");
  f.tracker.noteSent("a.ts", {}, {});
  f.tracker.clearDiffCacheForFile("a.ts");  // also matches "src/data.ts"
  auto sizes = f.tracker.cacheSizes();
  EXPECT_EQ(sizes.diffHunks, 1u);
  EXPECT_EQ(sizes.compiledMappers, 0u);
  EXPECT_EQ(sizes.baselineContents, 1u);
  EXPECT_EQ(sizes.refTips, 1u);
  EXPECT_EQ(sizes.lastSent, 1u);
  f.tracker.clearDiffCacheForFile("");  // the empty text matches every entry
  EXPECT_EQ(f.tracker.cacheSizes().diffHunks, 0u);
}

TEST(TrackerCache, ClearAllEmptiesEverything) {
  Fixture f;
  (void)f.tracker.getDiffHunks(f.ctx, "HEAD", "a", "/repo");
  (void)f.tracker.getCompiledMapper(f.ctx, "HEAD", "a", "/repo");
  (void)f.tracker.getBaselineContent(f.ctx, "HEAD", "a", "/repo");
  (void)f.tracker.getCrossBranchMapper(f.ctx, "/repo", "x", "y", "a");
  f.tracker.noteSent("a", {}, {});
  f.tracker.explorerCache().storeStat("k", std::nullopt, f.nowMs);
  f.tracker.clearAll();
  auto s = f.tracker.cacheSizes();
  EXPECT_EQ(s.diffHunks + s.compiledMappers + s.crossBranchMappers + s.refTips + s.baselineContents + s.lastSent, 0u);
  EXPECT_EQ(f.tracker.explorerCache().statCount(), 0u);
}

TEST(TrackerCache, RangeSignatures) {
  EXPECT_EQ(Tracker::rangesToKey({{1, 2}}, {""}), R"([{"start":1,"end":2}])");
  EXPECT_EQ(Tracker::rangesToKey({{1, 2}, {-3, 40}}, {}), R"([{"start":1,"end":2},{"start":-3,"end":40}])");
  EXPECT_EQ(Tracker::rangesToKey({}, {}), "[]");
  EXPECT_EQ(Tracker::rangesToKey({{1, 2}}, {"abc", "ignored"}), "signature:abc");

  Fixture f;
  EXPECT_TRUE(f.tracker.hasChangedWithRanges("a", {{1, 2}}, {""}));
  EXPECT_FALSE(f.tracker.hasChangedWithRanges("a", {{1, 2}}, {""}));
  EXPECT_TRUE(f.tracker.hasChangedWithRanges("a", {{1, 3}}, {""}));
  EXPECT_TRUE(f.tracker.hasChangedWithRanges("a", {{1, 3}}, {"sig"}));
  EXPECT_FALSE(f.tracker.hasChangedWithRanges("a", {{7, 9}}, {"sig"}));  // the signature wins
  f.tracker.noteSent("b", {}, {});
  EXPECT_FALSE(f.tracker.hasChangedWithRanges("b", {}, {}));
  f.nowMs += 10'000'000;  // no lifetime
  EXPECT_FALSE(f.tracker.hasChangedWithRanges("a", {}, {"sig"}));
}

TEST(TrackerCache, RefTips) {
  Fixture f;
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "main"), "c0ffee");
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "main"), "c0ffee");
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "", "main"), "main");
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", ""), "");
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "--all"), "--all");  // never reaches git
  EXPECT_EQ(f.tracker.gitRuns(), 1);
  // A failed resolution is remembered for the lifetime too.
  f.git.tip = "";
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "unknown"), "unknown");
  f.git.tip = "feed\n";
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "unknown"), "unknown");
  EXPECT_EQ(f.tracker.gitRuns(), 2);
  f.nowMs += 2000;
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "unknown"), "feed");
  f.git.tip = " \t\r\n";  // empty after trimming
  f.nowMs += 2000;
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "unknown"), "unknown");
}

// A rev-parse that failed because the call had ended says nothing about the ref: the
// next call asks git again instead of being answered with the ref itself.
TEST(TrackerCache, ARefTipMissedByAnEndedCallIsNotRemembered) {
  Fixture f;
  const Context ended = Context::withCancel(f.ctx);
  ended.cancel();
  f.git.tip = "";
  EXPECT_EQ(f.tracker.getRefTip(ended, "/repo", "main"), "main");
  f.git.tip = "feed\n";
  EXPECT_EQ(f.tracker.getRefTip(f.ctx, "/repo", "main"), "feed");
  EXPECT_EQ(f.tracker.gitRuns(), 2);
}

TEST(TrackerCache, CrossBranchMapperKeyedByTips) {
  Fixture f;
  auto first = f.tracker.getCrossBranchMapper(f.ctx, "/repo", "a", "b", "f.txt");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->mergeBase(), "base");
  // Two tips, one merge-base, two diffs.
  EXPECT_EQ(f.tracker.gitRuns(), 5);
  auto again = f.tracker.getCrossBranchMapper(f.ctx, "/repo", "a", "b", "f.txt");
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(f.tracker.gitRuns(), 5);
  // Once the tips are stale and a branch moved, the key changes.
  f.nowMs += 2000;
  f.git.tip = "moved\n";
  auto moved = f.tracker.getCrossBranchMapper(f.ctx, "/repo", "a", "b", "f.txt");
  EXPECT_NE(moved->get(), first->get());
  EXPECT_EQ(f.tracker.cacheSizes().crossBranchMappers, 2u);
}

// git runs outside the lock: while one caller's git is still running, another caller
// is served from the cache and can store its own entry.
TEST(TrackerCache, GitNeverRunsUnderTheLock) {
  ScriptedGit script;
  std::promise<void> otherDone;
  std::shared_future<void> otherDoneF = otherDone.get_future().share();
  std::atomic<bool> waitedOk{true};
  git::GitRunner blocking = [&](const Context& c, const git::GitCommand& cmd, RunResult* p) {
    if (std::find(cmd.args.begin(), cmd.args.end(), "slow.txt") != cmd.args.end()) {
      if (otherDoneF.wait_for(std::chrono::seconds(20)) != std::future_status::ready) waitedOk = false;
    }
    return script.runner()(c, cmd, p);
  };
  Tracker tracker(TrackerOptions{{}, blocking});
  auto ctx = Context::background();
  (void)tracker.getDiffHunks(ctx, "HEAD", "cached.txt", "/repo");
  std::thread slow([&] { (void)tracker.getDiffHunks(ctx, "HEAD", "slow.txt", "/repo"); });
  // Wait until the slow git has started.
  while (tracker.gitRuns() < 2) std::this_thread::yield();
  auto cached = tracker.getDiffHunks(ctx, "HEAD", "cached.txt", "/repo");
  auto fresh = tracker.getDiffHunks(ctx, "HEAD", "other.txt", "/repo");
  tracker.noteSent("x", {}, {});
  otherDone.set_value();
  slow.join();
  EXPECT_TRUE(waitedOk);
  EXPECT_TRUE(cached && fresh);
  EXPECT_EQ(tracker.cacheSizes().diffHunks, 3u);
}

}  // namespace
}  // namespace rerev::tracker
