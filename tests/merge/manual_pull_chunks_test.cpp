/*
 * Checks that conflict blocks can be read from a file, found again after the file changed, and
 * replaced on disk. Parsing turns each block into a chunk whose id is built from path, start line
 * and hash. Replacing takes such a chunk, looks it up in the file as it stands now and writes the
 * resolution lines in its place. The id goes stale once the block moves, so the hash is the second
 * way to find it. The tests that touch the disk build their own folder or repository and also
 * check what a refused call left behind.
 */
#include "merge/manual_pull_chunks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/digest.h"
#include "common/json.h"
#include "codecs/split_lines.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace rerev::merge {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, EveryLineKeepsItsTerminator) {
  // Empty text has no lines at all, not one empty line.
  EXPECT_EQ(codecs::splitLines(""), Lines{});
  EXPECT_EQ(codecs::splitLines("a\n"), Lines{"a\n"});
  // A last line without a line feed stays without one, so joining the pieces gives back the exact
  // text.
  EXPECT_EQ(codecs::splitLines("a\nb"), (Lines{"a\n", "b"}));
  EXPECT_EQ(codecs::splitLines("a\r\n\nb\n"), (Lines{"a\r\n", "\n", "b\n"}));
}

const char kOneBlock[] = "x\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> main\ny\n";

TEST(ConflictChunks, OneBlockWithItsContextAndIdentity) {
  auto chunks = parseManualPullConflictChunksFromText("a.txt", kOneBlock);
  ASSERT_TRUE(chunks) << chunks.error().text();
  ASSERT_EQ(chunks->size(), 1u);
  const auto& c = (*chunks)[0];
  // The hash covers the path, a line feed and the whole block with its marker lines. The context
  // lines x and y are left out, so edits around a block do not change its hash.
  const std::string hash = sha256Hex("a.txt\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> main\n");
  EXPECT_EQ(c.markerHash, hash);
  // The start line is part of the id, so a block that moves gets a new id although its hash stays
  // the same.
  EXPECT_EQ(c.chunkId, "a.txt:2:" + hash.substr(0, 12));
  // Lines count from 1 and both marker lines belong to the range.
  EXPECT_EQ(c.startLine, 2);
  EXPECT_EQ(c.endLine, 6);
  EXPECT_EQ(c.currentLines, Lines{"ours\n"});
  EXPECT_EQ(c.incomingLines, Lines{"theirs\n"});
  EXPECT_EQ(c.contextBefore, Lines{"x\n"});
  EXPECT_EQ(c.contextAfter, Lines{"y\n"});
}

TEST(ConflictChunks, AncestorLinesCountInTheHashOnly) {
  // The incoming side is empty and the closing marker has no line feed, so two edge cases are
  // covered at once.
  const std::string text = "<<<<<<< ours\na\n||||||| base\nold\n=======\n>>>>>>> theirs";
  auto chunks = parseManualPullConflictChunksFromText("f", text);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  const auto& c = (*chunks)[0];
  // The ancestor line "old" goes into the hash although neither side lists it; a change to it
  // alone would therefore give the block another hash.
  EXPECT_EQ(c.markerHash, sha256Hex("f\n" + text));
  EXPECT_EQ(c.currentLines, Lines{"a\n"});
  EXPECT_FALSE(c.incomingLines.has_value());
  // At the top and the bottom of the file there is no context; an empty side is null.
  auto encoded = json::toRaw(c);
  ASSERT_TRUE(encoded);
  // Missing context leaves its key out of the JSON, whereas an empty side keeps its key with a
  // null value. The two must not be mixed up by whoever reads the chunk.
  EXPECT_EQ(encoded->text.find("contextBefore"), std::string::npos);
  EXPECT_EQ(encoded->text.find("contextAfter"), std::string::npos);
  EXPECT_NE(encoded->text.find(R"("incomingLines":null)"), std::string::npos) << encoded->text;
}

TEST(ConflictChunks, IndentedMarkersAndCarriageReturnsAreKept) {
  // Markers count even when indented and ended by a carriage return and line feed; the lines
  // between them keep their own endings.
  auto chunks = parseManualPullConflictChunksFromText("w.txt", "  <<<<<<< a\r\nx\r\n  =======\r\ny\r\n  >>>>>>> b\r\n");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].currentLines, Lines{"x\r\n"});
  EXPECT_EQ((*chunks)[0].incomingLines, Lines{"y\r\n"});
}

TEST(ConflictChunks, UnterminatedBlockFailsTheWholeFile) {
  // The first block is complete, yet no chunk comes back: one open block turns the whole result
  // into an error instead of a partial list.
  auto chunks = parseManualPullConflictChunksFromText(
      "b.txt", "<<<<<<< a\n1\n=======\n2\n>>>>>>> b\n<<<<<<< a\nstill open\n");
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().text(), "unterminated conflict marker in b.txt");
}

TEST(ConflictChunks, ResolvingOneBlockKeepsTheNextFindableByItsHash) {
  rerev::testing::TempDir dir;
  const std::string block2 = "<<<<<<< a\nsecond\n=======\nSECOND\n>>>>>>> b\n";
  dir.write("f.txt", "top\n<<<<<<< a\nfirst\n=======\nFIRST\n>>>>>>> b\nmid\n" + block2 + "end\n");
  auto chunks = parseManualPullConflictChunks(dir.path(), {"f.txt"});
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  const ManualPullConflictChunk second = (*chunks)[1];

  // The resolution line is given without a line feed and is written with one.
  ASSERT_TRUE(replaceManualPullConflictChunk(dir.path(), {"one"}, (*chunks)[0]));
  EXPECT_EQ(dir.read("f.txt"), "top\none\nmid\n" + block2 + "end\n");

  auto fresh = parseManualPullConflictChunks(dir.path(), {"f.txt"});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_NE((*fresh)[0].chunkId, second.chunkId);  // its start line moved
  // The old id matches nothing any more, so the hash decides; that works because only one block in
  // the list has it.
  auto found = findManualPullConflictChunk(*fresh, second.chunkId, second.markerHash);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->startLine, 4);
  // The outdated chunk is passed on purpose: the call has to find the block by its hash in the
  // current file. An empty resolution removes the block and leaves no blank line.
  ASSERT_TRUE(replaceManualPullConflictChunk(dir.path(), {}, second));
  EXPECT_EQ(dir.read("f.txt"), "top\none\nmid\nend\n");
}

TEST(ConflictChunks, LookupRules) {
  const std::string block = "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n";
  auto chunks = parseManualPullConflictChunksFromText("f", block + "gap\n" + block);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  const auto& first = (*chunks)[0];
  EXPECT_EQ(first.markerHash, (*chunks)[1].markerHash);

  // An empty hash means no check: the id alone is enough.
  EXPECT_TRUE(findManualPullConflictChunk(*chunks, first.chunkId, ""));
  EXPECT_TRUE(findManualPullConflictChunk(*chunks, first.chunkId, first.markerHash));
  // When the id matches but the hash does not, the call fails rather than handing out a block the
  // caller has not seen.
  auto changed = findManualPullConflictChunk(*chunks, first.chunkId, std::string(64, '0'));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "conflict chunk changed before it could be resolved");
  // A moved id with a hash that two identical blocks share is ambiguous.
  auto ambiguous = findManualPullConflictChunk(*chunks, "f:99:abc", first.markerHash);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(), "conflict chunk is no longer available");
  // With an unknown id and no hash there is nothing left to search by.
  EXPECT_FALSE(findManualPullConflictChunk(*chunks, "f:99:abc", ""));
}

TEST(ConflictChunks, ResolutionLinesEndInOneLineFeedEach) {
  // An empty string becomes a blank line, and an ending that is already there is replaced, not
  // doubled.
  EXPECT_EQ(normalizeResolutionLines({"a", "", "b\r\n"}), (Lines{"a\n", "\n", "b\n"}));
  EXPECT_EQ(normalizeResolutionLines({}), Lines{});
}

TEST(ConflictChunks, PathsMustStayInsideTheWorkspace) {
  rerev::testing::TempDir dir;
  dir.write("sub/x", "inside");
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
  };
  // A path that climbs out is refused even if it first goes down, as in "sub/../../x". Blanks
  // around a path are trimmed, a backslash counts as a separator, and "." and doubled slashes
  // disappear, so the accepted spellings all end at the same file.
  const Case cases[] = {
      {"../x", "conflict file path escapes workspace: ../x"},
      {"/etc/x", "conflict file path escapes workspace: /etc/x"},
      {"sub/../../x", "conflict file path escapes workspace: sub/../../x"},
      {"..", "conflict file path escapes workspace: .."},
      {"", "invalid conflict file path"},
      {"   ", "invalid conflict file path"},
      {"sub/./x", nullptr},
      {"sub\\x", nullptr},
      {" sub//x ", nullptr},
  };
  for (const Case& c : cases) {
    auto p = safeWorkspaceFilePath(dir.path(), c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(p) << c.path << ": " << p.error().text();
      EXPECT_EQ(*p, dir.path() + "/sub/x") << c.path;
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().text(), c.error) << c.path;
    }
  }
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and be just "a".
  auto nul = safeWorkspaceFilePath(dir.path(), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "invalid conflict file path");
}

TEST(ConflictChunks, SymbolicLinksOutOfTheWorkspaceAreRefused) {
  rerev::testing::TempDir outside;
  outside.write("secret.txt", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
  auto repo = rerev::testing::GitRepo::create();
  repo.symlink(outside.file("secret.txt"), "link.txt");
  repo.symlink(outside.path(), "dir");
  repo.write("real.txt", "r\n");
  repo.symlink("real.txt", "inner.txt");

  // "dir/new.txt" does not exist, so the refusal has to come from where its folder leads, not from
  // the file itself.
  for (const char* path : {"link.txt", "dir/secret.txt", "dir/new.txt"}) {
    auto p = safeWorkspaceFilePath(repo.root(), path);
    ASSERT_FALSE(p) << path;
    EXPECT_EQ(p.error().text(), std::string("conflict file path escapes workspace: ") + path);
  }
  // A link is not refused for being a link; what counts is that its target stays inside.
  EXPECT_TRUE(safeWorkspaceFilePath(repo.root(), "inner.txt"));
  auto parsed = parseManualPullConflictChunks(repo.root(), {"link.txt"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(outside.read("secret.txt"), "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
}

TEST(ConflictChunks, StaleOrChangedBlocksLeaveTheFileAlone) {
  rerev::testing::TempDir dir;
  dir.write("f.txt", kOneBlock);
  // The second entry is the same path once trimmed, and must not yield the block twice.
  auto chunks = parseManualPullConflictChunks(dir.path(), {"f.txt", " f.txt "});
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);  // the list is deduplicated
  dir.write("f.txt", "x\n<<<<<<< HEAD\nedited\n=======\ntheirs\n>>>>>>> main\ny\n");
  auto st = replaceManualPullConflictChunk(dir.path(), {"r"}, (*chunks)[0]);
  ASSERT_FALSE(st);
  // The edit changed the block's hash and with it its id: the block is gone.
  EXPECT_EQ(st.error().text(), "conflict chunk is no longer available");
  EXPECT_EQ(dir.read("f.txt"), "x\n<<<<<<< HEAD\nedited\n=======\ntheirs\n>>>>>>> main\ny\n");
}

TEST(ConflictChunks, AReplacementKeepsTheFileModeAndLeavesNothingBeside) {
  rerev::testing::TempDir dir;
  dir.write("run.sh", "#!/bin/sh\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> main\n");
  // The execute bits would be lost if the replacement were written as a new file with default
  // permissions.
  ASSERT_EQ(::chmod(dir.file("run.sh").c_str(), 0755), 0);
  auto chunks = parseManualPullConflictChunks(dir.path(), {"run.sh"});
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  ASSERT_TRUE(replaceManualPullConflictChunk(dir.path(), {"both"}, (*chunks)[0]));
  EXPECT_EQ(dir.read("run.sh"), "#!/bin/sh\nboth\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("run.sh").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with set-id and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // One entry means that no temporary file stayed in the folder after the write.
  EXPECT_EQ(entries, 1u);
}

// A link inside the workspace at the file is followed to the file it names there: that
// file is replaced (in its own folder), the link stays.
TEST(ConflictChunks, ALinkInsideTheWorkspaceIsFollowedToItsFile) {
  auto repo = rerev::testing::GitRepo::create();
  repo.write("real/marked.txt", kOneBlock);
  repo.symlink("real/marked.txt", "inner.txt");
  auto chunks = parseManualPullConflictChunks(repo.root(), {"inner.txt"});
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  ASSERT_TRUE(replaceManualPullConflictChunk(repo.root(), {"both"}, (*chunks)[0]));
  EXPECT_EQ(repo.read("real/marked.txt"), "x\nboth\ny\n");
  // is_symlink looks at the link itself, so this fails if the write put a regular file in the
  // link's place.
  EXPECT_TRUE(std::filesystem::is_symlink(repo.path("inner.txt")));
}

}  // namespace
}  // namespace rerev::merge
