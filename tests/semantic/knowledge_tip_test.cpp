/*
 * Checks the short tip texts given for files and folders of a repository, with and without a
 * report left by earlier analysis runs. The tests that resolve a node pass only a temporary
 * folder's path, so an answer marked knowledge_tree rests on what SemanticRuntime left on disk
 * there. With no usable report, or for a path it does not cover, the answer is generic text marked
 * fallback.
 */
#include "semantic/knowledge_tip.h"

#include <gtest/gtest.h>

#include "semantic/semantic_runtime.h"
#include "support/temp_dir.h"

namespace rerev::semantic {
namespace {

struct TipCase {
  std::string path, kind, wantPath, wantKind, wantTip, wantSource;
};

// Compares all four fields, so a case pins the cleaned path and kind as well as the text. EXPECT
// lets the later cases run after a mismatch, and the streamed input tells which one failed.
void expectTips(const std::string& root, const std::vector<TipCase>& cases) {
  for (const auto& c : cases) {
    auto tip = resolveKnowledgeNodeTip(root, c.path, c.kind);
    EXPECT_EQ(tip.nodePath, c.wantPath) << c.path << " " << c.kind;
    EXPECT_EQ(tip.nodeKind, c.wantKind) << c.path << " " << c.kind;
    EXPECT_EQ(tip.tip, c.wantTip) << c.path << " " << c.kind;
    EXPECT_EQ(tip.source, c.wantSource) << c.path << " " << c.kind;
  }
}

const std::string kRootTip = "Repository root. Expand folders to navigate project areas quickly.";
const std::string kFileTip = "Repository file. Review intent details for active work context before editing.";

// The kind is matched without regard to case, but spaces count: "FOLDER" is a folder, while "
// folder" becomes a file, as an empty or unknown kind does. The extension comes from the last path
// segment alone, so the dot in v1.2/Makefile gives no type.
TEST(KnowledgeTip, FallbacksInAWorkspaceNeverAnalysed) {
  testing::TempDir dir;
  expectTips(dir.path(),
             {
                 {"", "folder", "", "folder", kRootTip, "fallback"},
                 {"/", "FOLDER", "", "folder", kRootTip, "fallback"},
                 {"./src/ui/", "Folder", "src/ui", "folder",
                  "ui: folder in the repository tree. Expand to inspect files and active edits.", "fallback"},
                 {"src", " folder", "src", "file", kFileTip, "fallback"},
                 {"docs/README.MD", "file", "docs/README.MD", "file",
                  "Documentation. Review intent details for active work context before editing.", "fallback"},
                 {".\\src\\App.tsx", "", "src/App.tsx", "file",
                  "TypeScript React component. Review intent details for active work context before editing.",
                  "fallback"},
                 {"conf/app.yaml", "other", "conf/app.yaml", "file",
                  "YAML configuration. Review intent details for active work context before editing.", "fallback"},
                 {"Makefile", "file", "Makefile", "file", kFileTip, "fallback"},
                 {"v1.2/Makefile", "file", "v1.2/Makefile", "file", kFileTip, "fallback"},
                 {"a.", "file", "a.", "file", kFileTip, "fallback"},
                 {"x.sql", "file", "x.sql", "file",
                  "SQL schema or query. Review intent details for active work context before editing.", "fallback"},
             });
}

// Folder counts go by whole path segments: src/uikit/y.ts adds to src but not to src/ui, which
// gives 1 for src/ui, 3 for src and, with top.ts, 4 for the root. src/empty holds no module and is
// answered through its first segment, src.
TEST(KnowledgeTip, HintsFromTheLastReport) {
  testing::TempDir dir;
  dir.write("src/ui/view.ts", "import { x } from '../core/x'\n");
  dir.write("src/core/x.ts", "");
  dir.write("src/uikit/y.ts", "");
  dir.write("top.ts", "");
  SemanticRuntime runtime;
  SemanticAnalysisInput in;
  in.workspaceRoot = dir.path();
  SemanticTaskSnapshot owner;
  owner.id = "T1";
  owner.fileRanges = {{"src/core/x.ts"}};
  SemanticTaskSnapshot other;
  other.id = "T2";
  other.fileRanges = {{"src/ui/view.ts"}};
  // view.ts imports x.ts, so a change to T1's file reaches T2. With only two tasks in the run, the
  // 2 impacted tasks expected for x.ts include its owner.
  in.tasks = std::vector<SemanticTaskSnapshot>{owner, other};
  ASSERT_TRUE(runtime.analyze(Context::background(), in));
  // Change x.ts so that its owner gets a conflict whose impact reaches T2.
  dir.write("src/core/x.ts", "export const x = 1\n");
  ASSERT_TRUE(runtime.analyze(Context::background(), in));
  dir.write("src/core/x.ts", "");
  ASSERT_TRUE(runtime.analyze(Context::background(), in));
  expectTips(dir.path(),
             {
                 {"src/core/x.ts", "file", "src/core/x.ts", "file",
                  "Knowledge tree: 1 owning task(s), 2 impacted task(s).", "knowledge_tree"},
                 {"src/uikit/y.ts", "file", "src/uikit/y.ts", "file",
                  "Knowledge tree: module mapped with no current task impact metadata.", "knowledge_tree"},
                 {"src/notes.md", "file", "src/notes.md", "file",
                  "Documentation. Review intent details for active work context before editing.", "fallback"},
                 {"", "folder", "", "folder", "Knowledge tree: 4 mapped module(s) in this repository.",
                  "knowledge_tree"},
                 {"src/ui", "folder", "src/ui", "folder", "Knowledge tree: 1 mapped module(s) under this folder.",
                  "knowledge_tree"},
                 {"src", "folder", "src", "folder", "Knowledge tree: 3 mapped module(s) under this folder.",
                  "knowledge_tree"},
                 {"src/empty", "folder", "src/empty", "folder",
                  "Knowledge tree zone: src. Expand for mapped files and task impacts.", "knowledge_tree"},
                 {"other/x", "folder", "other/x", "folder",
                  "x: folder in the repository tree. Expand to inspect files and active edits.", "fallback"},
             });
}

TEST(KnowledgeTip, BrokenReportsFallBack) {
  testing::TempDir dir;
  const std::string report = ".zenk/cache/semantic/latest-report.json";
  // The last text is a well-formed tree that does name a.ts, but on a task node, which does not
  // make the file a mapped module.
  for (const char* text : {"not json", "{\"knowledgeTree\": {\"tree\": 5}}", "{}", "null",
                           "{\"knowledgeTree\": {\"tree\": [{\"kind\": \"task\", \"filePath\": \"a.ts\"}]}}"}) {
    dir.write(report, text);
    auto tip = resolveKnowledgeNodeTip(dir.path(), "a.ts", "file");
    EXPECT_EQ(tip.source, "fallback") << text;
    EXPECT_EQ(tip.tip, "TypeScript source. Review intent details for active work context before editing.");
  }
}

TEST(KnowledgeTip, PathHelpers) {
  EXPECT_EQ(firstPathSegment(" / src/a"), " src");
  EXPECT_EQ(firstPathSegment(""), "");
  // Outer spaces go before the slashes do; with the slashes stripped first, the ones inside the
  // spaces would stay.
  EXPECT_EQ(normalizeKnowledgePath(" \\a\\b\\ "), "a/b");
  EXPECT_EQ(knowledgeTipFallback(".", "folder"), ".: folder in the repository tree. Expand to inspect files and active edits.");
}

}  // namespace
}  // namespace rerev::semantic
