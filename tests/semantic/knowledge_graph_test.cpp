/*
 * Checks the passes that turn tasks and import lists into ownership, impact, cycles, a folder tree
 * and a flat graph. Inputs are small literals built in memory, with two builders for tasks and
 * statuses, so the tests share no state and can run in any order. Results are compared as whole
 * ordered lists or by index, so the order of the output is part of what is pinned, not just its
 * content. Two tests use large generated graphs, one for search depth and one for the import
 * edges.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/record.h"
#include "semantic/dependency_graph.h"
#include "semantic/import_cycles.h"
#include "semantic/knowledge_tree.h"
#include "semantic/task_ownership.h"

namespace rerev::semantic {
namespace {

using Paths = std::vector<std::string>;

// Fills only the file ranges; a test that needs scope ranges sets them on the returned task. Ids,
// titles and paths go in untrimmed, so blank or "./" forms reach the code under test as written.
SemanticTaskSnapshot titledTask(std::string id, std::string title, std::vector<std::string> files) {
  SemanticTaskSnapshot t;
  t.id = std::move(id);
  t.title = std::move(title);
  for (auto& f : files) t.fileRanges.push_back({std::move(f)});
  return t;
}

SemanticTaskStatus status(std::vector<std::string> impacted, int64_t breaking, int64_t warning = 0) {
  SemanticTaskStatus s;
  s.semanticImpactedTasks = std::move(impacted);
  s.semanticConflictCounts.breaking = breaking;
  s.semanticConflictCounts.warning = warning;
  return s;
}

// Ids are trimmed and a path listed twice gives one owner, so " T " with a.ts twice counts once. A
// task with scope ranges owns those instead of its file ranges: "both" owns s.ts, with the "./"
// dropped, and not b.ts. The blank scope range is there to be tolerated.
TEST(Ownership, IndexAndImpactedTasks) {
  SemanticTaskSnapshot both = titledTask("both", "", {"b.ts"});
  both.scopeRanges = {{"./s.ts"}, {"  "}};
  auto index = semanticOwnershipIndex({titledTask(" T ", "", {"a.ts", "a.ts"}), both, titledTask("U", "", {"a.ts"})});
  EXPECT_EQ(index.at("a.ts"), (Paths{"T", "U"}));
  EXPECT_EQ(index.at("s.ts"), Paths{"both"});
  EXPECT_FALSE(index.contains("b.ts"));
  ReverseImportIndex importers = {{"a.ts", {"s.ts"}}, {"s.ts", {"x.ts", "a.ts"}}};
  // Gives the file two import steps away an owner, so that depths 1 and 2 have different answers.
  index["x.ts"] = {"X"};
  // Depth 1 takes the owners of a.ts and of its importer s.ts. Depth 2 adds X through x.ts, and
  // the way back from s.ts to a.ts adds nothing twice. The order is by bytes, hence capitals
  // before "both".
  EXPECT_EQ(semanticImpactedTasks("a.ts", importers, index, 1), (Paths{"T", "U", "both"}));
  EXPECT_EQ(semanticImpactedTasks("a.ts", importers, index, 2), (Paths{"T", "U", "X", "both"}));
  EXPECT_TRUE(semanticImpactedTasks("none.ts", importers, index, 3).empty());
}

TEST(ImportCycles, FindsEachCycleOnce) {
  // Covers a loop with a side exit to d, a file that imports itself, and an import of "missing",
  // which has no entry of its own in the graph.
  ImportGraph graph = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a", "d"}}, {"d", {}}, {"e", {"e"}},
                       {"f", {"g"}}, {"g", {"f", "missing"}}};
  auto cycles = semanticCycles(graph);
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(cycles[0], (Paths{"a", "b", "c"}));
  EXPECT_EQ(cycles[1], Paths{"e"});
  EXPECT_EQ(cycles[2], (Paths{"f", "g"}));
  EXPECT_TRUE(semanticCycles({{"a", {"b"}}, {"b", {}}}).empty());
}

// Every import that lies on a loop is on a reported cycle, also when the depth-first
// search met its target finished already through another route.
TEST(ImportCycles, EveryImportOnALoopIsOnACycle) {
  struct Case {
    ImportGraph graph;
    std::vector<Paths> want;
  };
  const Case cases[] = {
      // a→c closes a→c→a, but c is finished through a→b→c first.
      {{{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {"a"}}}, {{"a", "b", "c"}, {"a", "c"}}},
      // Two loops through one hub; the second is met only as a finished target.
      {{{"h", {"x", "y"}}, {"x", {"y"}}, {"y", {"h", "x"}}}, {{"h", "x", "y"}, {"x", "y"}, {"h", "y"}}},
      // An import into a loop from outside it is on no cycle.
      {{{"a", {"b"}}, {"b", {"a"}}, {"o", {"a", "b"}}}, {{"a", "b"}}},
  };
  // Compares whole lists, so both the order of the cycles and the file each one starts with must
  // hold.
  for (const auto& c : cases) EXPECT_EQ(semanticCycles(c.graph), c.want);
}

// A single loop of 200001 files: a search that recursed once per file would go that deep on the
// call stack.
TEST(ImportCycles, LongChainsDoNotExhaustTheStack) {
  ImportGraph graph;
  for (int i = 0; i < 200000; ++i) graph["f" + std::to_string(i)] = {"f" + std::to_string(i + 1)};
  graph["f200000"] = {"f0"};
  auto cycles = semanticCycles(graph);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].size(), 200001u);
}

TEST(KnowledgeTree, FoldersModulesAndTaskLeaves) {
  std::vector<SemanticTaskSnapshot> tasks = {
      titledTask("T2", "Zeta", {"src/a.ts", "docs/readme.md"}), titledTask("T1", "  ", {"src/a.ts", "./src/a.ts"}),
      titledTask("", "blank", {"src/owned-by-nobody.ts"}), titledTask("T3", "no ranges", {})};
  // T3 and the blank task have no status, which must count as no conflicts and no impact.
  TaskStatusMap statuses = {{"T1", status({"T9"}, 2)}, {"T2", status({"T1", "T8"}, 0, 1)}};
  auto summary = semanticKnowledgeTree(tasks, {"src/a.ts", "src/b.ts", "index.ts"}, statuses,
                                       {{"src/a.ts", 3}, {"src/b.ts", 0}, {"index.ts", 1}}, {"src/b.ts"});
  EXPECT_EQ(summary.exportKind, "repo_map");
  // The task count takes in the task without an id and the one without ranges. The five modules
  // are the three indexed files plus docs/readme.md and src/owned-by-nobody.ts, known only from
  // tasks.
  EXPECT_EQ(summary.metadata, (std::map<std::string, int64_t>{
                                  {"folderCount", 3}, {"taskCount", 4}, {"moduleCount", 5}, {"indexedFileCount", 3}}));
  ASSERT_EQ(summary.tree.size(), 3u);
  EXPECT_EQ(summary.tree[0].id, "folder:(root)");
  EXPECT_EQ(summary.tree[1].id, "folder:docs");
  EXPECT_EQ(summary.tree[2].id, "folder:src");
  const auto& src = summary.tree[2];
  ASSERT_EQ(src.children.size(), 3u);
  const auto& a = src.children[0];
  EXPECT_EQ(a.id, "module:src/a.ts");
  EXPECT_EQ(a.taskIds, (Paths{"T1", "T2"}));
  // The union of both owners' impacted tasks: T9 from T1, then T1 and T8 from T2. T1 stays
  // although it owns the file itself.
  EXPECT_EQ(a.impactedTaskIds, (Paths{"T1", "T8", "T9"}));
  // Breaking conflicts and warnings add up over the owners: 2 from T1 plus 1 warning from T2.
  EXPECT_EQ(a.conflictCount, 3);
  EXPECT_EQ(a.importDegree, 3);
  EXPECT_EQ(a.architectureZone, "src");
  ASSERT_EQ(a.children.size(), 2u);
  // A blank title gives the leaf the task id; leaves are sorted by title.
  EXPECT_EQ(a.children[0].title, "T1");
  EXPECT_EQ(a.children[0].id, "task:T1:src/a.ts");
  EXPECT_EQ(a.children[0].conflictCount, 2);
  EXPECT_EQ(a.children[1].title, "Zeta");
  EXPECT_TRUE(src.children[1].cycleMembership);
  EXPECT_EQ(src.children[2].id, "module:src/owned-by-nobody.ts");
  // A task with a blank id still brings its file into the tree, but gets no leaf there.
  EXPECT_TRUE(src.children[2].children.empty());
  const auto& readme = summary.tree[1].children.at(0);
  EXPECT_EQ(readme.importDegree, 0);
  auto text = json::toText(readme);
  // A zero import degree and a false cycle flag are left out of the text.
  EXPECT_EQ(*text,
            "{\"id\":\"module:docs/readme.md\",\"kind\":\"module\",\"title\":\"docs/readme.md\","
            "\"filePath\":\"docs/readme.md\",\"taskIds\":[\"T2\"],\"impactedTaskIds\":[\"T1\",\"T8\"],"
            "\"conflictCount\":1,\"architectureZone\":\"docs\",\"children\":[{\"id\":\"task:T2:docs/readme.md\","
            "\"kind\":\"task\",\"title\":\"Zeta\",\"taskIds\":[\"T2\"],\"impactedTaskIds\":[\"T1\",\"T8\"],"
            "\"conflictCount\":1}]}");
}

TEST(DependencyGraph, NodesAndEdges) {
  std::vector<SemanticTaskSnapshot> tasks = {titledTask("T1", "", {"src/a.ts", "./src/a.ts", "doc.md"}),
                                             titledTask("T2", "Two", {"src/a.ts"})};
  TaskStatusMap statuses = {{"T1", status({"T1", "T2", "ghost"}, 1)}};
  ImportGraph imports = {{"src/a.ts", {"src/a.ts", "src/b.ts", "src/x.css"}}, {"src/b.ts", {"src/a.ts"}}};
  auto g = semanticGraph(tasks, statuses, imports, {"src/a.ts", "src/b.ts"}, 77);
  std::vector<std::string> nodeIds, edgeIds;
  for (const auto& n : g.nodes) nodeIds.push_back(n.id);
  for (const auto& e : g.edges) edgeIds.push_back(e.id);
  EXPECT_EQ(nodeIds, (Paths{"folder:(root)", "folder:src", "module:doc.md", "module:src/a.ts", "module:src/b.ts",
                            "module:src/x.css", "task:T1", "task:T2"}));
  // T1 names itself as impacted, which gives no edge, while "ghost" gets one without having a
  // node. Import edge ids hold bare paths, whereas the other kinds hold full node ids.
  EXPECT_EQ(edgeIds, (Paths{"contains:folder:(root)->module:doc.md", "contains:folder:src->module:src/a.ts",
                            "impacts:task:T1->task:T2", "impacts:task:T1->task:ghost", "imports:src/a.ts->src/a.ts",
                            "imports:src/a.ts->src/b.ts", "imports:src/a.ts->src/x.css", "imports:src/b.ts->src/a.ts",
                            "owns:module:doc.md->task:T1", "owns:module:src/a.ts->task:T1",
                            "owns:module:src/a.ts->task:T2"}));
  EXPECT_EQ(g.generatedAt, 77);
  const auto& a = g.nodes[3];
  EXPECT_EQ(a.taskIds, (Paths{"T1", "T2"}));
  EXPECT_EQ(a.parentId, "folder:src");
  // Counts the file's own imports, here a.ts, b.ts and x.css, not the files that import it.
  EXPECT_EQ(a.importDegree, 3);
  EXPECT_TRUE(a.cycleMembership);
  // No task owns src/b.ts, so it has no folder parent although folder:src exists.
  EXPECT_EQ(g.nodes[4].parentId, "");
  EXPECT_EQ(g.nodes[5].importDegree, 0);
  // Unlike a leaf of the tree, the node keeps an empty label when the title is empty, and its own
  // id stays among the impacted ones.
  EXPECT_EQ(*json::toText(g.nodes[6]),
            "{\"id\":\"task:T1\",\"kind\":\"task\",\"label\":\"\",\"taskIds\":[\"T1\"],"
            "\"impactedTaskIds\":[\"T1\",\"T2\",\"ghost\"],\"conflictCount\":1}");
  EXPECT_EQ(g.edges[0].from, "folder:(root)");
  EXPECT_EQ(g.edges[0].to, "module:doc.md");
  EXPECT_EQ(g.edges[0].kind, "contains");
}

TEST(DependencyGraph, LargeGraphsHoldEveryImportEdgeInOrder) {
  // Enough edges for the import edges to be made by several threads.
  ImportGraph imports;
  std::set<std::string> unscanned;
  for (int i = 0; i < 3000; ++i) {
    auto& targets = imports[fmt::format("src/f{:04}.ts", i)];
    // The offsets run from 1 to 134, so the 20 targets are distinct and none is the file itself;
    // the modulo wraps the last files round to the first.
    for (int k = 0; k < 20; ++k) targets.push_back(fmt::format("src/f{:04}.ts", (i + k * 7 + 1) % 3000));
    targets.push_back(fmt::format("lib/x{}.ts", i % 13));
    unscanned.insert(fmt::format("lib/x{}.ts", i % 13));
    // The expected edges below follow the order of these lists, so they must be sorted as the
    // graph sorts its edges.
    std::sort(targets.begin(), targets.end());
  }
  auto g = semanticGraph({}, {}, imports, {}, 1);
  std::vector<SemanticGraphEdge> want;
  for (const auto& [file, targets] : imports) {
    for (const auto& t : targets) want.push_back({"imports:" + file + "->" + t, "module:" + file, "module:" + t, "imports"});
  }
  EXPECT_EQ(g.edges, want);
  ASSERT_EQ(g.nodes.size(), imports.size() + unscanned.size());
  size_t i = 0;
  for (const auto& p : unscanned) {
    EXPECT_EQ(g.nodes[i].id, "module:" + p);
    // The index moves on in this second check, so the id check must come first. The lib files sort
    // before src/.
    EXPECT_EQ(g.nodes[i++].importDegree, 0);
  }
  for (const auto& [file, targets] : imports) {
    EXPECT_EQ(g.nodes[i].id, "module:" + file);
    EXPECT_EQ(g.nodes[i++].importDegree, static_cast<int64_t>(targets.size()));
  }
}

TEST(DependencyGraph, EmptyGraphWritesEmptyLists) {
  auto g = semanticGraph({}, {}, {}, {}, 5);
  EXPECT_EQ(*json::toText(g), "{\"nodes\":[],\"edges\":[],\"generatedAt\":5}");
}

}  // namespace
}  // namespace rerev::semantic
