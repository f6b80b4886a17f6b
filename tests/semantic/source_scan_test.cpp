/*
 * Builds small workspaces in temporary folders and checks what a source scan returns for them:
 * which paths, in which order, with which content hash, exports and resolved imports. Most cases
 * go through wholeScan, which sets no file bound and expects a complete walk, while the
 * cancellation and bound cases call semanticCollectFiles directly because they need its limits or
 * its stop record. Read failures are injected with a SourceReader that wraps the real one, so no
 * case has to change file permissions. The cases on the parse cache and the scan memory take a
 * plain scan of the same tree as the reference.
 */
#include "semantic/source_scan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/os_error.h"
#include "common/propagate.h"
#include "semantic/parse_cache.h"
#include "semantic/semantic_helpers.h"
#include "support/temp_dir.h"

namespace rerev::semantic {
namespace {

using Paths = std::vector<std::string>;

// Keeps the order of the scan, so comparing the result with a literal list checks the sorting as
// well as the set of files.
Paths pathsOf(const std::vector<SemanticFile>& files) {
  Paths out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// A scan bound by nothing but its workspace: the files it found.
Result<std::vector<SemanticFile>> wholeScan(const std::string& root, ParseCache* cache = nullptr,
                                            ScanMemory* memory = nullptr,
                                            const SourceReader& reader = fileSystemSourceReader()) {
  REREV_ASSIGN_OR_RETURN(auto scan, semanticCollectFiles(ScanLimits{Context::background()}, root, cache, memory, reader));
  EXPECT_FALSE(scan.stoppedShort);
  return std::move(scan.files);
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged. A
// path the scan did not give yields nullptr, which the tests assert on before they dereference.
const SemanticFile* find(const std::vector<SemanticFile>& files, std::string_view p) {
  for (const auto& f : files) {
    if (f.path == p) return &f;
  }
  return nullptr;
}

// The extension is compared without regard to case, as Widget.TSX shows, and the last one decides:
// types.d.ts passes through its .ts, while a.tsx.bak fails on .bak. A bare "ts" without a dot is a
// name, not an extension.
TEST(SourceScan, SourceFileNames) {
  for (const char* yes : {"a.ts", "Widget.TSX", "a.js", "b.jsx", "types.d.ts"}) EXPECT_TRUE(semanticSourceFile(yes)) << yes;
  for (const char* no : {"a.mjs", "a.cjs", "a.mts", "a.cts", "a.json", "ts", "a.tsx.bak"}) {
    EXPECT_FALSE(semanticSourceFile(no)) << no;
  }
}

TEST(SourceScan, WalksSourcesAndSkipsDependencyAndBuildFolders) {
  testing::TempDir dir;
  dir.write("src/a.ts", "export const a = 1\n");
  dir.write("src/ui/Widget.TSX", "");
  dir.write("lib/b.js", "");
  dir.write("notes.md", "");
  dir.write("a.mjs", "");
  // Each of these folders holds a source file of its own, so a folder that was entered by mistake
  // would show as an extra path below.
  for (const char* skipped : {"out", ".git", "dist", ".next", ".venv", "build", ".turbo", ".stress", ".tmp-tests",
                              "node_modules", ".tmp_cli_tests", ".tmp_runner_tests"}) {
    dir.write(std::string("src/") + skipped + "/x.ts", "");
  }
  dir.write("src/Build/kept.ts", "");  // the names are matched exactly
  auto files = wholeScan(dir.path());
  ASSERT_TRUE(files) << files.error().text();
  // The order is by byte value: the capital B of src/Build sorts before the small a of src/a.ts. A
  // sort blind to case would swap the two.
  EXPECT_EQ(pathsOf(*files), (Paths{"lib/b.js", "src/Build/kept.ts", "src/a.ts", "src/ui/Widget.TSX"}));
  const auto* a = find(*files, "src/a.ts");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->hash(), semanticHash("export const a = 1\n"));
  ASSERT_EQ(a->exports().size(), 1u);
}

// The skip rule holds for the root itself: a scan started in a folder named build succeeds with no
// files instead of failing. The trailing slash must not hide the name, since the part after the
// last slash is empty and would match no skipped folder.
TEST(SourceScan, RootWithASkippedNameYieldsNothing) {
  testing::TempDir dir;
  dir.write("build/a.ts", "");
  auto files = wholeScan(dir.file("build"));
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto slash = wholeScan(dir.file("build/"));
  ASSERT_TRUE(slash);
  EXPECT_TRUE(slash->empty());
}

// An empty root is not taken as the current folder. It fails like a missing one, and its message
// has nothing between "lstat" and the colon.
TEST(SourceScan, MissingOrEmptyRootFails) {
  testing::TempDir dir;
  auto missing = wholeScan(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + dir.file("nope") + ": no such file or directory");
  auto empty = wholeScan("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "lstat : no such file or directory");
}

TEST(SourceScan, LinksThatAreNoRegularFileArePassedOver) {
  testing::TempDir dir;
  dir.write("src/a.ts", "import { b } from './b'\n");
  dir.write("src/real/c.ts", "");
  dir.write("src/b.ts", "");
  // An editor's lock file: a dangling link with a source name.
  ASSERT_EQ(::symlink("user@host.1234", dir.file("src/.#a.ts").c_str()), 0);
  // A link to a folder named like a source file, and one to a folder: neither is entered.
  ASSERT_EQ(::symlink(dir.file("src/real").c_str(), dir.file("src/linked.ts").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("src/real").c_str(), dir.file("src/alias").c_str()), 0);
  // A link to a regular source file is read like one.
  ASSERT_EQ(::symlink(dir.file("src/b.ts").c_str(), dir.file("src/b2.ts").c_str()), 0);
  auto files = wholeScan(dir.path());
  ASSERT_TRUE(files) << files.error().text();
  // b2.ts stands beside b.ts as a file of its own, so two paths to one file are not merged. c.ts
  // comes once, under src/real, because neither link to that folder was followed.
  EXPECT_EQ(pathsOf(*files), (Paths{"src/a.ts", "src/b.ts", "src/b2.ts", "src/real/c.ts"}));
}

// Every entry here has a source name, so the name test alone would let it through. What keeps it
// out is the kind of file, or the place its link leads to.
TEST(SourceScan, SpecialFilesAndLinksOutOfTheWorkspaceArePassedOver) {
  testing::TempDir dir;
  testing::TempDir outside;
  // A regular, readable source, so only its place outside the workspace can keep src/out.ts from
  // the result.
  outside.write("secret.ts", "export const secret = 1\n");
  dir.write("src/a.ts", "");
  // A plain open of a pipe without a writer blocks, and /dev/zero never reaches an end, so a scan
  // that read first and checked the kind later would hang here.
  ASSERT_EQ(::mkfifo(dir.file("src/pipe.ts").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("src/zero.ts").c_str()), 0);
  // Standard input may be a terminal, a pipe or a file, depending on how the tests are started;
  // the expected list is the same for each.
  ASSERT_EQ(::symlink("/proc/self/fd/0", dir.file("src/stdin.ts").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("secret.ts").c_str(), dir.file("src/out.ts").c_str()), 0);
  auto files = wholeScan(dir.path());
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(pathsOf(*files), Paths{"src/a.ts"});
}

// The root is the exception to the rule that links to folders are not entered. The paths found are
// relative to it, so the name of the link does not appear in them.
TEST(SourceScan, RootReachedThroughALinkIsWalked) {
  testing::TempDir dir;
  dir.write("ws/src/a.ts", "");
  ASSERT_EQ(::symlink(dir.file("ws").c_str(), dir.file("link").c_str()), 0);
  auto files = wholeScan(dir.file("link"));
  ASSERT_TRUE(files);
  EXPECT_EQ(pathsOf(*files), Paths{"src/a.ts"});
}

// The file system, but for one path whose read fails as a denied open does.
SourceReader failingAt(const std::string& denied) {
  // The lambdas keep a reference to this object after the function has returned, so it has to
  // outlive the reader built here. The denied path is captured by value for the same reason.
  const SourceReader& real = fileSystemSourceReader();
  return SourceReader{
      [&real, denied](const fs::WorkspaceFolder& folder) -> Result<std::vector<fs::DirEntry>> {
        // The comparison is with the folder's full path, so callers pass dir.file(...) and not a
        // path relative to the workspace.
        if (folder.path() == denied) return fail(pathError("open", folder.path(), EACCES));
        return real.listFolder(folder);
      },
      [&real, denied](const fs::WorkspaceFolder* root, const std::string& relative,
                      const std::string& path) -> Result<std::string> {
        if (path == denied) return fail(pathError("open", path, EACCES));
        return real.readSource(root, relative, path);
      }};
}

// One denied path, be it a file, a folder or the parent of everything, fails the whole scan.
// Leaving it out quietly would let a caller take a partial list for a complete one.
TEST(SourceScan, UnreadableSourceOrFolderFailsTheScan) {
  testing::TempDir dir;
  dir.write("src/a.ts", "");
  dir.write("src/lib/b.ts", "");
  for (const char* denied : {"src/a.ts", "src/lib/b.ts", "src/lib", "src"}) {
    const std::string full = dir.file(denied);
    // New for each denied path, so the check that it is still empty proves that nothing from this
    // failed scan was stored, not even a file that could be read.
    ScanMemory memory;
    auto files = wholeScan(dir.path(), nullptr, &memory, failingAt(full));
    ASSERT_FALSE(files) << denied;
    EXPECT_EQ(files.error().text(), "open " + full + ": permission denied");
    EXPECT_TRUE(memory.files.empty()) << "a failed scan leaves the memory as it was";
  }
  // The denied path does not exist, so the wrapper never fails here. That the scan succeeds shows
  // that the failures above come from the denied path and not from the wrapping.
  auto files = wholeScan(dir.path(), nullptr, nullptr, failingAt(dir.file("src/other.ts")));
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(pathsOf(*files), (Paths{"src/a.ts", "src/lib/b.ts"}));
}

// A scan whose context ends while it walks or while it reads (one reader, or several
// at once) fails with the context's error, stops reading, and leaves its memory as it was.
TEST(SourceScan, AScanItsContextEndsFailsAndTakesNothing) {
  struct Case {
    const char* name;
    int files;
    bool whileWalking;
  } cases[] = {{"while walking", 3, true}, {"one reader", 3, false}, {"several readers", 1200, false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (int i = 0; i < c.files; ++i) dir.write("src/f" + std::to_string(i) + ".ts", "export const x = 1\n");
    Context ctx = Context::withCancel(Context::background());
    const SourceReader& real = fileSystemSourceReader();
    // Atomic because the case with 1200 files may call the reader from several threads at once.
    std::atomic<int> reads{0};
    SourceReader ending{
        [&](const fs::WorkspaceFolder& folder) {
          // The listing is still returned in full after the cancel, so the scan itself has to
          // notice that its context has ended; the reader reports no error.
          if (c.whileWalking) ctx.cancel();
          return real.listFolder(folder);
        },
        [&](const fs::WorkspaceFolder* root, const std::string& relative, const std::string& path) {
          // fetch_add returns the count before the addition, so the first read sees 0 and the
          // second sees 1 and cancels. With three files, the scan must then stop before the third
          // read for the count to stay below 3.
          if (reads.fetch_add(1) == 1) ctx.cancel();
          return real.readSource(root, relative, path);
        }};
    ScanMemory memory;
    auto scan = semanticCollectFiles(ScanLimits{ctx}, dir.path(), nullptr, &memory, ending);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_EQ(scan.error().text(), "the operation was canceled") << c.name;
    // An upper bound and not an exact count, since other threads may already be inside a read when
    // the context ends.
    EXPECT_LT(reads.load(), c.files) << c.name;
    EXPECT_TRUE(memory.files.empty()) << c.name;
  }
}

// A scan takes the first sources in path order up to its bound and names the first it
// left out.
TEST(SourceScan, AScanStopsAtItsFileBound) {
  testing::TempDir dir;
  // In byte order '-' comes before '.', and '.' before '/', so the full order is a-b.ts, a.ts,
  // a/x.ts, b.ts, c/d/e.ts. A bound of 3 therefore takes the file inside folder a before b.ts; a
  // walk that took all files of a folder before its subfolders would pick b.ts instead.
  for (const char* file : {"b.ts", "a/x.ts", "a.ts", "a-b.ts", "c/d/e.ts"}) dir.write(file, "");
  auto scan = semanticCollectFiles(ScanLimits{Context::background(), 3}, dir.path());
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(pathsOf(scan->files), (Paths{"a-b.ts", "a.ts", "a/x.ts"}));
  ASSERT_TRUE(scan->stoppedShort);
  EXPECT_EQ(scan->stoppedShort->fileLimit, 3);
  EXPECT_EQ(scan->stoppedShort->firstPathLeftOut, "b.ts");
  // A bound equal to the number of files is no early stop: nothing was left out, so there is no
  // first path to name.
  auto whole = semanticCollectFiles(ScanLimits{Context::background(), 5}, dir.path());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->files.size(), 5u);
  EXPECT_FALSE(whole->stoppedShort);
}

TEST(SourceScan, ResolvesRelativeImports) {
  testing::TempDir dir;
  dir.write("src/util.ts", "");
  dir.write("src/ui/index.tsx", "");
  // Makes the folder exist without an index file, so "../empty" shows that an existing folder
  // alone is no answer.
  dir.write("src/empty/.keep", "");
  // Not a source name, so a scan would not list it, yet an import that names it exactly still
  // resolves to it.
  dir.write("src/styles.css", "");
  dir.write("src/lib/helper.js", "");
  dir.write("src/lib/index.ts", "");
  dir.write("outside.ts", "");
  dir.write("src/feature/main.ts", "");
  struct Case {
    std::string importPath;
    Paths want;
  } cases[] = {
      {"../util", {"src/util.ts"}},
      {"../ui", {"src/ui/index.tsx"}},
      {"../empty", {}},
      {"../styles.css", {"src/styles.css"}},
      {"../lib/helper", {"src/lib/helper.js"}},
      {"../lib", {"src/lib/index.ts"}},
      {"../../outside", {"outside.ts"}},
      {"react", {}},
      {"/abs/path", {}},
      {"./missing", {}},
      {"..", {}},
      // A NUL byte would end the name the system is asked about: "../util.ts" exists.
      {std::string("../util.ts\0x", 12), {}},
  };
  // Imports start from the folder of the importing file, src/feature, while answers are relative
  // to the workspace: "../util" gives src/util.ts. Each import is resolved alone because the
  // function returns one merged list. The length 12 in the last case counts the ten characters of
  // "../util.ts", the NUL and the x; without it the string would end at the NUL and the case would
  // be an ordinary import.
  for (const auto& c : cases) {
    EXPECT_EQ(semanticResolveImports(dir.path(), "src/feature/main.ts", {c.importPath}), c.want) << c.importPath;
  }
  // A lone dot names the folder's index file.
  EXPECT_EQ(semanticResolveImports(dir.path(), "src/lib/helper.js", {"."}), Paths{"src/lib/index.ts"});
  // A target outside the workspace keeps its relative form.
  EXPECT_EQ(semanticResolveImports(dir.file("src"), "feature/main.ts", {"../../outside"}), Paths{"../outside.ts"});
  // The exact name wins over an added extension; results are unique and sorted.
  dir.write("src/feature/data", "");
  dir.write("src/feature/data.ts", "");
  // Three imports give two paths: "../util" and "../util.ts" both lead to src/util.ts, and
  // "./data" stops at the file of that very name although data.ts exists too.
  EXPECT_EQ(semanticResolveImports(dir.path(), "src/feature/main.ts", {"./data", "../util", "../util.ts"}),
            (Paths{"src/feature/data", "src/util.ts"}));
}

TEST(SourceScan, ImportsOfScannedFilesAreResolved) {
  testing::TempDir dir;
  dir.write("src/a.ts", "import { b } from './b';\nimport x from 'x';\nexport * from '../lib'\n");
  dir.write("src/b.ts", "");
  dir.write("lib/index.js", "");
  auto files = wholeScan(dir.path());
  ASSERT_TRUE(files);
  const auto* a = find(*files, "src/a.ts");
  ASSERT_NE(a, nullptr);
  // The re-export counts as an import and the package name 'x' is dropped. The list is sorted by
  // path, so lib/index.js comes first although its statement is the last in the file.
  EXPECT_EQ(a->imports, (Paths{"lib/index.js", "src/b.ts"}));
}

TEST(SourceScan, ParseCacheGivesTheSameFiles) {
  testing::TempDir dir;
  dir.write("a.ts", "import { b } from './b'\nexport function f(x) {}\n");
  dir.write("b.ts", "export const b = 1\n");
  dir.write("c.ts", "import { b } from './b'\nexport function f(x) {}\n");  // same text as a.ts
  ParseCache cache;
  auto plain = wholeScan(dir.path());
  auto first = wholeScan(dir.path(), &cache);
  cache.finishRun();
  // The path stays and the text changes, so a cache that answered by path alone would return the
  // old hash in the second scan.
  dir.write("b.ts", "export const b: number = 1\n");
  auto second = wholeScan(dir.path(), &cache);
  auto again = wholeScan(dir.path());
  ASSERT_TRUE(plain && first && second && again);
  // An ASSERT leaves only the function it stands in, and that function must return void. A failure
  // in here therefore ends this one comparison and the test goes on.
  auto same = [](const std::vector<SemanticFile>& x, const std::vector<SemanticFile>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].path, y[i].path);
      EXPECT_EQ(x[i].hash(), y[i].hash());
      EXPECT_EQ(x[i].imports, y[i].imports);
      ASSERT_EQ(x[i].exports().size(), y[i].exports().size());
      for (size_t j = 0; j < x[i].exports().size(); ++j) EXPECT_EQ(x[i].exports()[j].hash, y[i].exports()[j].hash);
    }
  };
  // Scans are paired by the state of the tree: plain and first saw b.ts before the edit, again and
  // second after it.
  same(*plain, *first);
  same(*again, *second);
}

// A scan served by the previous scan's memory answers what a scan without it answers,
// also when the tree changed around a file whose text did not: a file added, removed or
// renamed, an index file replaced, a link pointed elsewhere, a file appearing in a
// folder the walk does not enter.
TEST(SourceScan, MemoryOfThePreviousScanGivesWhatAFreshScanGives) {
  testing::TempDir dir;
  dir.write("src/a.ts",
            "import { b } from './b';\nimport { c } from './c';\nimport d from './d';\nexport * from '../lib';\n");
  // Answers that take a status call: a link, a folder the walk does not enter.
  dir.write("src/f.ts", "import { e } from './e';\nimport p from '../node_modules/pkg';\n");
  dir.write("src/b.ts", "export const b = 1\n");
  dir.write("src/d/index.ts", "");
  dir.write("lib/index.js", "");
  dir.write("src/target.ts", "");
  dir.write("node_modules/.keep", "");
  ASSERT_EQ(::symlink(dir.file("src/target.ts").c_str(), dir.file("src/e.ts").c_str()), 0);

  // Both live through all the steps below, so each served scan starts from what the step before
  // left behind. The order of the steps is part of the test.
  ParseCache cache;
  ScanMemory memory;
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    // Uses neither cache nor memory, so its answer comes from the disk alone and serves as the
    // reference.
    auto fresh = wholeScan(dir.path());
    auto served = wholeScan(dir.path(), &cache, &memory);
    cache.finishRun();
    ASSERT_TRUE(fresh && served);
    // Has to be an ASSERT, because the loop below indexes both lists with the size of the first.
    ASSERT_EQ(pathsOf(*fresh), pathsOf(*served));
    for (size_t i = 0; i < fresh->size(); ++i) {
      EXPECT_EQ((*fresh)[i].hash(), (*served)[i].hash()) << (*fresh)[i].path;
      EXPECT_EQ((*fresh)[i].imports, (*served)[i].imports) << (*fresh)[i].path;
    }
  };
  compare("first scan");
  compare("nothing changed");
  EXPECT_TRUE(memory.files.contains("src/a.ts"));
  // The imports of f.ts depend on a link and on a folder the walk does not enter. A change there
  // can escape the walk, so the file is not remembered and its imports are worked out anew.
  EXPECT_FALSE(memory.files.contains("src/f.ts"));
  // Until now './c' in a.ts led nowhere. The text of a.ts is unchanged, so a remembered "not
  // found" has to be given up because of the new file alone.
  dir.write("src/c.ts", "");
  compare("an import target added");
  std::filesystem::remove(dir.file("src/b.ts"));
  compare("an import target removed");
  std::filesystem::rename(dir.file("src/d/index.ts"), dir.file("src/d/index.tsx"));
  compare("an index file renamed");
  std::filesystem::remove(dir.file("src/e.ts"));
  // The name src/e.ts is still in the folder, but it no longer leads to a file, which affects both
  // the file list and the import in f.ts.
  ASSERT_EQ(::symlink(dir.file("src/nowhere.ts").c_str(), dir.file("src/e.ts").c_str()), 0);
  compare("a link pointed at nothing");
  // Gives '../node_modules/pkg' a target while the list of scanned files stays as it was, so the
  // list alone cannot reveal the change.
  dir.write("node_modules/pkg.ts", "");
  compare("a file in a folder the walk does not enter");
  // src/c.ts still exists, so './c' now has two candidates, the file and the folder's index, and
  // both scans must choose the same one.
  dir.write("src/c/index.ts", "");
  compare("an index file in a new folder");
  std::filesystem::remove_all(dir.file("src/c"));
  std::filesystem::remove(dir.file("src/c.ts"));
  // The name is there before and after, but now as a folder. A memory that compared names only
  // would go on answering './c' with it.
  std::filesystem::create_directory(dir.file("src/c.ts"));
  compare("a file replaced by a folder");
  dir.write("src/a.ts", "import { b } from './b';\n");
  compare("the importing file changed");

  // Another workspace does not use this one's memory.
  testing::TempDir other;
  // Path and text equal those of the last src/a.ts in the first workspace, so only the root tells
  // the two files apart.
  other.write("src/a.ts", "import { b } from './b';\n");
  auto elsewhere = wholeScan(other.path(), &cache, &memory);
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(elsewhere->size(), 1u);
  EXPECT_TRUE((*elsewhere)[0].imports.empty());
}

// A tree large enough to be read by several threads gives every file its own record,
// and a later scan over it, served by memory, gives the same.
TEST(SourceScan, LargeTreesAreReadWhole) {
  testing::TempDir dir;
  constexpr int kFiles = 1200;
  // Spreads the files over seven folders: file 8 is src/m1/f8.ts.
  auto name = [](int i) { return "src/m" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".ts"; };
  auto text = [&](int i, int variant) {
    // Each file imports the next one, and the last wraps round to the first. The index is wrapped
    // before the folder is taken from it: for file 1199, 1200 % 1200 is 0 and the folder is m0.
    // Taking 1200 % 7 directly would give m3, where f0 does not exist.
    return "import { x } from '../m" + std::to_string((i + 1) % kFiles % 7) + "/f" + std::to_string((i + 1) % kFiles) +
           "';\nexport const v" + std::to_string(variant) + " = 1\n";
  };
  for (int i = 0; i < kFiles; ++i) dir.write(name(i), text(i, 0));
  ParseCache cache;
  ScanMemory memory;
  // Round 0 fills the cache and the memory, round 1 finds nothing changed, and round 2 finds one
  // changed file in the middle of the tree.
  for (int round = 0; round < 3; ++round) {
    // The new text exports v1 instead of v0 and keeps its import, so the hash of file 600 changes
    // while every import list stays the same.
    if (round == 2) dir.write(name(600), text(600, 1));
    auto files = wholeScan(dir.path(), &cache, &memory);
    cache.finishRun();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const auto* f = find(*files, name(i));
      ASSERT_NE(f, nullptr) << name(i);
      // No two files have the same import, so a record that ended up with the wrong file would be
      // noticed here.
      EXPECT_EQ(f->imports, Paths{name((i + 1) % kFiles)});
      EXPECT_EQ(f->hash(), semanticHash(text(i, round == 2 && i == 600 ? 1 : 0)));
    }
  }
}

}  // namespace
}  // namespace rerev::semantic
