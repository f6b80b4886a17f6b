/*
 * Checks the files an analysis leaves in a workspace: the Markdown and HTML summaries, the
 * dependency graph, the full report and the task snapshots. The first tests feed a hand-built
 * result to the summary, export and persist functions and compare exact bytes. The last two run
 * SemanticRuntime on real sources and compare the files with a fresh encoding of the returned
 * result, so they hold whatever the analysis finds. Each test that writes does so in its own
 * temporary folder.
 */
#include "semantic/report_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/json.h"
#include "semantic/semantic_runtime.h"
#include "support/temp_dir.h"

namespace rerev::semantic {
namespace {

// The tasks are entered as b, then a, so a summary that lists a first shows that it goes by task
// id and not by order of entry. The ids hold "<", ">" and "&" so that the HTML page has something
// to escape.
SemanticAnalysisResult sampleResult() {
  SemanticAnalysisResult r;
  r.status = "blocked";
  r.architectureStatus = "pass";
  SemanticTaskStatus b;
  b.semanticStatus = "blocked";
  b.semanticConflictCounts.breaking = 2;
  b.semanticConflictCounts.critical = 1;
  SemanticTaskStatus a;
  a.semanticStatus = "pass";
  r.taskStatuses = {{"b<1>", b}, {"a&", a}};
  r.graph.generatedAt = 9;
  return r;
}

TEST(ReportFiles, MarkdownSummary) {
  EXPECT_EQ(semanticMarkdown(sampleResult()),
            "# Repository Knowledge Tree\n\nStatus: blocked\nArchitecture status: pass\n\n## Tasks\n"
            "- a&: pass (0 breaking, 0 critical)\n- b<1>: blocked (2 breaking, 1 critical)");
  // With no tasks the heading stays and the text ends right after it, without a trailing newline.
  SemanticAnalysisResult empty;
  empty.status = "pass";
  empty.architectureStatus = "pass";
  EXPECT_EQ(semanticMarkdown(empty), "# Repository Knowledge Tree\n\nStatus: pass\nArchitecture status: pass\n\n## Tasks");
}

TEST(ReportFiles, ExportWritesSummariesAndGraph) {
  testing::TempDir dir;
  auto r = sampleResult();
  // An empty task id selects the repository-map names. The returned paths start with the workspace
  // path as it was passed in.
  auto out = semanticExportKnowledgeTree(dir.path(), r, "");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->markdownPath, dir.path() + "/.zenk/knowledge-tree/repository-map.md");
  EXPECT_EQ(out->htmlPath, dir.path() + "/.zenk/knowledge-tree/repository-map.html");
  EXPECT_EQ(out->graphPath, dir.path() + "/.zenk/knowledge-tree/dependency-graph.json");
  EXPECT_EQ(dir.read(".zenk/knowledge-tree/repository-map.md"), semanticMarkdown(r));
  // The page is the Markdown text inside a pre element, with only the markup characters changed:
  // "b<1>" turns into "b&lt;1&gt;", and the line breaks stay as they are.
  EXPECT_EQ(dir.read(".zenk/knowledge-tree/repository-map.html"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zenk Knowledge Tree</title></head><body><pre>"
            "# Repository Knowledge Tree\n\nStatus: blocked\nArchitecture status: pass\n\n## Tasks\n"
            "- a&amp;: pass (0 breaking, 0 critical)\n- b&lt;1&gt;: blocked (2 breaking, 1 critical)</pre></body></html>");
  EXPECT_EQ(dir.read(".zenk/knowledge-tree/dependency-graph.json"),
            "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"generatedAt\": 9\n}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(".zenk/knowledge-tree").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A task id changes the summary names only.
  std::filesystem::remove(dir.file(".zenk/knowledge-tree/repository-map.md"));
  // The old summary was removed just before, so its absence at the end shows that a task export
  // does not write the repository-map name as well. The graph file keeps its one name for both
  // kinds of export.
  auto task = semanticExportKnowledgeTree(dir.path(), r, "T-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->markdownPath, dir.path() + "/.zenk/knowledge-tree/task-impact-T-1.md");
  EXPECT_EQ(dir.read(".zenk/knowledge-tree/task-impact-T-1.md"), semanticMarkdown(r));
  EXPECT_TRUE(std::filesystem::exists(dir.file(".zenk/knowledge-tree/task-impact-T-1.html")));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".zenk/knowledge-tree/repository-map.md")));
}

TEST(ReportFiles, TaskIdsWithSeparatorsAreRefused) {
  testing::TempDir dir;
  // The id becomes part of a file name, so "../escape" could lead out of the folder. The backslash
  // is refused too, although POSIX treats it as an ordinary character.
  for (const char* id : {"../escape", "a\\b"}) {
    auto out = semanticExportKnowledgeTree(dir.path(), sampleResult(), id);
    ASSERT_FALSE(out) << id;
    EXPECT_NE(out.error().text().find("must not contain a path separator"), std::string::npos);
  }
  // The id has to be checked before any folder is made; a later check would leave an empty .zenk
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".zenk")));
}

TEST(ReportFiles, ReportsAreNeverWrittenThroughALink) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  elsewhere.write("victim.txt", "keep me");
  // The folders must exist before the links can be placed in them, so persisting also has to cope
  // with folders that are already there.
  std::filesystem::create_directories(dir.file(".zenk/knowledge-tree"));
  std::filesystem::create_directories(dir.file(".zenk/cache/semantic"));
  ASSERT_EQ(::symlink(elsewhere.file("victim.txt").c_str(), dir.file(".zenk/knowledge-tree/repository-map.md").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("victim.txt").c_str(), dir.file(".zenk/cache/semantic/latest-report.json").c_str()), 0);
  auto result = sampleResult();
  ASSERT_TRUE(semanticPersistArtifacts(dir.path(), std::nullopt, result));
  // Opening the link for writing would have changed the file it points to. The link itself is
  // replaced: afterwards the name holds a regular file with the summary.
  EXPECT_EQ(elsewhere.read("victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file(".zenk/knowledge-tree/repository-map.md")));
  EXPECT_EQ(dir.read(".zenk/knowledge-tree/repository-map.md"), semanticMarkdown(sampleResult()));
}

// No task list at all is stored as null and a list without tasks as [], so a reader of the
// snapshots can tell the two apart. An empty title is still written out.
TEST(ReportFiles, TaskSnapshotsKeepNullApartFromEmpty) {
  testing::TempDir dir;
  auto result = sampleResult();
  ASSERT_TRUE(semanticPersistArtifacts(dir.path(), std::nullopt, result));
  EXPECT_EQ(dir.read(".zenk/cache/semantic/task-snapshots.json"), "null");
  ASSERT_TRUE(semanticPersistArtifacts(dir.path(), std::vector<SemanticTaskSnapshot>{}, result));
  EXPECT_EQ(dir.read(".zenk/cache/semantic/task-snapshots.json"), "[]");
  SemanticTaskSnapshot t;
  t.id = "T";
  t.fileRanges = {{"a.ts"}};
  ASSERT_TRUE(semanticPersistArtifacts(dir.path(), std::vector<SemanticTaskSnapshot>{t}, result));
  EXPECT_EQ(dir.read(".zenk/cache/semantic/task-snapshots.json"),
            "[\n  {\n    \"id\": \"T\",\n    \"title\": \"\",\n    \"fileRanges\": [\n      {\n        \"filePath\": \"a.ts\"\n"
            "      }\n    ]\n  }\n]");
}

TEST(ReportFiles, AnalysisRunWritesEveryReport) {
  testing::TempDir dir;
  dir.write("src/a.ts", "import { b } from './b'\nexport const a = 1\n");
  dir.write("src/b.ts", "import { a } from './a'\nexport const b = \"<&>\"\n");
  dir.write("top.ts", "");
  // A fixed clock makes generatedAt predictable: 42 here must come back as 42 in the report.
  SemanticRuntime runtime{[] { return int64_t{42}; }};
  SemanticAnalysisInput in;
  in.workspaceRoot = dir.path();
  SemanticTaskSnapshot t;
  t.id = "T<1>";
  t.title = "Title \"quoted\"";
  t.fileRanges = {{"src/a.ts"}, {"docs/x.md"}};
  in.tasks = std::vector<SemanticTaskSnapshot>{t};
  auto r = runtime.analyze(Context::background(), in);
  ASSERT_TRUE(r);
  auto report = json::parse(dir.read(".zenk/cache/semantic/latest-report.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["generatedAt"], 42);
  // The report holds the whole result, graph included, as the encoder writes it.
  EXPECT_EQ(*json::toText(**r, 2), dir.read(".zenk/cache/semantic/latest-report.json"));
  EXPECT_EQ(*json::toText((*r)->graph, 2), dir.read(".zenk/knowledge-tree/dependency-graph.json"));
  // Guards the comparison above: two empty graphs would match without proving that edges are
  // written.
  EXPECT_FALSE((*r)->graph.edges.empty());
  for (const char* f : {".zenk/cache/semantic/task-snapshots.json", ".zenk/knowledge-tree/repository-map.md",
                        ".zenk/knowledge-tree/repository-map.html", ".zenk/knowledge-tree/dependency-graph.json"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
  }
}

// Run after run, with files changed, added and removed and the tasks changing, the
// report and the graph file stay what the encoder writes of that run's result.
TEST(ReportFiles, EveryRunWritesItsOwnResult) {
  testing::TempDir dir;
  dir.write("src/a.ts", "import { b } from './b'\nexport const a = 1\n");
  dir.write("src/b.ts", "import { a } from './a'\nexport const b = 2\n");
  dir.write("src/c.ts", "import { a } from './a'\nimport x from 'pkg'\n");
  SemanticRuntime runtime{[] { return int64_t{7}; }};
  SemanticTaskSnapshot t;
  t.id = "T";
  t.fileRanges = {{"src/a.ts"}};
  // One change to the workspace before a run; a null write or remove skips that action.
  struct Step {
    const char* write;
    const char* text;
    const char* remove;
    bool withTask;
  };
  // The steps build on each other in one workspace and one runtime. The second run changes
  // nothing. Then c.ts swaps its imports, d.ts arrives together with the task, and a.ts drops its
  // import, which ends the cycle between a.ts and b.ts. Next b.ts is removed while c.ts still
  // imports it, and at last it returns with its old text.
  const Step steps[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, false},
      {"src/c.ts", "import { b } from './b'\n", nullptr, false},
      {"src/d.ts", "import { c } from './c'\nexport function d() {}\n", nullptr, true},
      {"src/a.ts", "export const a = \"<&>\"\n", nullptr, true},
      {nullptr, nullptr, "src/b.ts", false},
      {"src/b.ts", "import { a } from './a'\nexport const b = 2\n", nullptr, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.write != nullptr) dir.write(step.write, step.text);
    if (step.remove != nullptr) std::filesystem::remove(dir.file(step.remove));
    SemanticAnalysisInput in;
    in.workspaceRoot = dir.path();
    // Without the task the member stays unset, which is not the same as an empty list.
    if (step.withTask) in.tasks = std::vector<SemanticTaskSnapshot>{t};
    auto r = runtime.analyze(Context::background(), in);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    // Both files are read before the next step, since the following run overwrites them. Stale
    // content kept from an earlier run would show up here as a difference.
    EXPECT_EQ(*json::toText(**r, 2), dir.read(".zenk/cache/semantic/latest-report.json")) << i;
    EXPECT_EQ(*json::toText((*r)->graph, 2), dir.read(".zenk/knowledge-tree/dependency-graph.json")) << i;
  }
}

}  // namespace
}  // namespace rerev::semantic
