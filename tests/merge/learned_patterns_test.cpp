/*
 * Checks the store of learned merge patterns, from the hash and file extension that describe a
 * pattern to the JSON file that holds the list. Patterns are written under a temporary root to
 * .zenk/merge-patterns.json, checked as text for layout, then read back and compared field by
 * field. Reading is lenient, so missing or malformed content yields an empty store, while writing
 * reports failure to its caller. Pruning works on a list in memory and needs no file.
 */
#include "merge/learned_patterns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/digest.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using rerev::testing::TempDir;

// Sets the fields that pruning ranks by, plus one success and a plain strategy; tests overwrite
// whatever else they need.
LearnedMergePattern pattern(std::string hash, double confidence, int64_t lastSeenAt) {
  LearnedMergePattern p;
  p.patternHash = std::move(hash);
  p.confidence = confidence;
  p.lastSeenAt = lastSeenAt;
  p.successCount = 1;
  p.strategy = std::string(kStrategyTheirsWins);
  return p;
}

// Parts are joined with "|" before hashing, and an empty first part still leaves its separator, as
// in "|x". Eight bytes give 16 hex digits.
TEST(LearnedPatterns, PatternHashIsTheFirstEightDigestBytes) {
  EXPECT_EQ(computePatternHash({".lock", "tree_modify_delete"}), sha256Hex(".lock|tree_modify_delete").substr(0, 16));
  EXPECT_EQ(computePatternHash({"", "x"}), sha256Hex("|x").substr(0, 16));
  EXPECT_EQ(computePatternHash({".ts", "a"}).size(), 16u);
}

// Only the last dot of the last segment counts, with either slash ending a segment: "a/b.tar.gz"
// gives ".gz" and "dir.d/file" gives nothing. A leading or trailing dot counts too. The two
// functions differ only in letter case.
TEST(LearnedPatterns, FileExtensions) {
  struct Case {
    std::string path, lower, kept;
  } cases[] = {
      {"src/App.TSX", ".tsx", ".TSX"}, {"Makefile", "", ""},         {"dir.d/file", "", ""},
      {"dir.d\\file", "", ""},         {"a/b.tar.gz", ".gz", ".gz"}, {".gitignore", ".gitignore", ".gitignore"},
      {"a/b.", ".", "."},              {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patternFileExtension(c.path), c.lower) << c.path;
    EXPECT_EQ(pathExtension(c.path), c.kept) << c.path;
  }
}

TEST(LearnedPatterns, StoreRoundTripsAndIsWrittenIndentedWithNewline) {
  TempDir dir;
  auto p = pattern("abc", 0.75, 42);
  p.fileExtension = ".lock";
  p.conflictShape = p.opKinds = "tree_modify_delete";
  p.successCount = 3;
  p.failureCount = 1;
  auto t = pattern("def", 1, 7);
  t.strategy = std::string(kStrategyCustom);
  // The theirs lines stay unset, so that the text check below can show that the key is left out of
  // the file.
  t.resolutionTemplate = ResolutionTemplate{.preserveOursLines = {{0, 2}}, .sortResult = true};
  ASSERT_TRUE(writeMergePatternStore(dir.path(), {p, t}));

  std::string text = dir.read(".zenk/merge-patterns.json");
  // These 20 characters cover the opening brace, the version line and the next line's indent,
  // which fixes version as the first key and two spaces as the step.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"version\": 1,\n  ");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"resolutionTemplate\": {\n        \"preserveOursLines\""), std::string::npos) << text;
  EXPECT_EQ(text.find("preserveTheirsLines"), std::string::npos);
  // Only the second pattern carries a template.
  EXPECT_EQ(text.find("resolutionTemplate"), text.rfind("resolutionTemplate"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(".zenk/merge-patterns.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto store = readMergePatternStore(dir.path());
  ASSERT_EQ(store.patterns.size(), 2u);
  EXPECT_EQ(store.patterns[0].patternHash, "abc");
  EXPECT_EQ(store.patterns[0].fileExtension, ".lock");
  EXPECT_EQ(store.patterns[0].successCount, 3);
  EXPECT_EQ(store.patterns[0].failureCount, 1);
  EXPECT_DOUBLE_EQ(store.patterns[0].confidence, 0.75);
  EXPECT_FALSE(store.patterns[0].resolutionTemplate);
  ASSERT_TRUE(store.patterns[1].resolutionTemplate);
  EXPECT_EQ(store.patterns[1].resolutionTemplate->preserveOursLines, (std::vector<LineRange>{{0, 2}}));
  EXPECT_TRUE(store.patterns[1].resolutionTemplate->sortResult);
}

// Covers an empty root, a missing file, text that is not JSON, a wrong top-level type, and
// patterns that are a number, null or absent.
TEST(LearnedPatterns, UnreadableStoresReadAsEmpty) {
  TempDir dir;
  EXPECT_TRUE(readMergePatternStore("").patterns.empty());
  EXPECT_TRUE(readMergePatternStore(dir.path()).patterns.empty());
  for (std::string bad : {"not json", "[1,2]", "{\"patterns\": 3}", "{\"patterns\": null}", "{\"version\": 9}"}) {
    dir.write(".zenk/merge-patterns.json", bad);
    auto store = readMergePatternStore(dir.path());
    EXPECT_EQ(store.version, 1) << bad;
    EXPECT_TRUE(store.patterns.empty()) << bad;
  }
  // A foreign version number does not discard the patterns: the store reads as version 1 and keeps
  // the entry, even though it holds nothing but a hash.
  dir.write(".zenk/merge-patterns.json", "{\"version\": 7, \"patterns\": [{\"patternHash\": \"k\"}]}");
  auto store = readMergePatternStore(dir.path());
  EXPECT_EQ(store.version, 1);
  ASSERT_EQ(store.patterns.size(), 1u);
  EXPECT_EQ(store.patterns[0].patternHash, "k");
}

TEST(LearnedPatterns, EmptyListIsWrittenAsEmptyArray) {
  TempDir dir;
  ASSERT_TRUE(writeMergePatternStore(dir.path(), {}));
  EXPECT_EQ(dir.read(".zenk/merge-patterns.json"), "{\n  \"version\": 1,\n  \"patterns\": []\n}\n");
}

TEST(LearnedPatterns, WriteFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file takes the name the store's directory needs, so the write must come back as a
  // failure.
  dir.write(".zenk", "a file in the way");
  EXPECT_FALSE(writeMergePatternStore(dir.path(), {pattern("a", 1, 1)}));
}

TEST(LearnedPatterns, PruneKeepsHighestConfidenceThenNewestThenFileOrder) {
  std::vector<LearnedMergePattern> in;
  // One more than the limit of 500, so exactly one pattern has to go. All start out equal, which
  // leaves the two changes below to decide the order.
  for (int i = 0; i < 501; ++i) in.push_back(pattern("p" + std::to_string(i), 0.9, 100));
  in[10].confidence = 0.5;  // the one lowest confidence goes
  in[20].lastSeenAt = 200;  // newer among equals comes first
  auto kept = prunePatterns(in, 500);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept[0].patternHash, "p20");
  // p0 and p1 tie on confidence and time, so they keep their input order behind p20.
  EXPECT_EQ(kept[1].patternHash, "p0");
  EXPECT_EQ(kept[2].patternHash, "p1");
  for (const auto& p : kept) EXPECT_NE(p.patternHash, "p10");

  std::vector<LearnedMergePattern> few = {pattern("a", 0.1, 1), pattern("b", 0.9, 1)};
  auto same = prunePatterns(few, 500);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].patternHash, "a");  // nothing to prune: order untouched
}

}  // namespace
}  // namespace rerev::merge
