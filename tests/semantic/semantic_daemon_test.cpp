// The semantic methods and the knowledge tip as the host meets them: JSON-RPC lines to
// the daemon process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

// T2 names its file through scopeRanges where T1 uses fileRanges, so both ways of tying a task to
// a file are sent. Callers pair this with a workspace that holds src/a.ts and src/b.ts.
json::Value tasks() {
  return json::Value::array({json::Value{{"id", "T1"}, {"title", "First"}, {"fileRanges", {{{"filePath", "src/a.ts"}}}}},
                             json::Value{{"id", "T2"}, {"title", ""}, {"scopeRanges", {{{"filePath", "src/b.ts"}}}}}});
}

TEST(SemanticDaemon, AnswersBeforeAnyAnalysis) {
  testing::TempDir ws;
  testing::Daemon daemon;
  // The status call takes no input, so absent params, an explicit null, an array and a number must
  // all give the same answer and not a decoding error.
  for (const auto& params : {std::optional<json::Value>(), std::optional<json::Value>(nullptr),
                             std::optional<json::Value>(json::Value::array({1})), std::optional<json::Value>(7)}) {
    auto status = daemon.call(1, "semantic.status", params);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->contains("result")) << status->dump();
    EXPECT_TRUE((*status)["result"].is_null());
  }
  // Conflicts answer with an empty array where status and tree answer null, so a client can loop
  // over them without a check.
  auto conflicts = daemon.call(2, "semantic.conflicts");
  EXPECT_EQ((*conflicts)["result"], json::Value::array()) << conflicts->dump();
  auto tree = daemon.call(3, "semantic.knowledgeTree");
  EXPECT_TRUE(tree->contains("result") && (*tree)["result"].is_null()) << tree->dump();
  EXPECT_FALSE(tree->contains("error")) << tree->dump();
  // With no stored result there is nothing to export. The answer is a null result, not an error,
  // and the workspace gets no .zenk folder.
  auto exported = daemon.call(4, "semantic.exportKnowledgeTree", json::Value{{"workspaceRoot", ws.path()}});
  EXPECT_TRUE(exported->contains("result") && (*exported)["result"].is_null()) << exported->dump();
  EXPECT_FALSE(exported->contains("error")) << exported->dump();
  EXPECT_FALSE(std::filesystem::exists(ws.file(".zenk")));
  // The tip takes its workspace from the params and needs no earlier analysis in this process.
  auto tip = daemon.call(5, "render.getKnowledgeNodeTip",
                         json::Value{{"workspaceRoot", ws.path()}, {"nodePath", "src/a.ts"}, {"nodeKind", "file"}});
  EXPECT_EQ((*tip)["result"], (json::Value{{"nodePath", "src/a.ts"},
                                           {"nodeKind", "file"},
                                           {"tip", "TypeScript source. Review intent details for active work context before editing."},
                                           {"source", "fallback"}}))
      << tip->dump();
  auto health = daemon.call(6, "semantic.health");
  EXPECT_TRUE(health->contains("result")) << health->dump();
}

// Follows one daemon through a whole session. The order matters: each read answers from the result
// stored by the latest successful run, and the preflight compares the changed source with what the
// first analysis saw.
TEST(SemanticDaemon, AnalyzePreflightAndReads) {
  testing::TempDir ws;
  ws.write("src/a.ts", "import { b } from './b'\nexport function a(x: number) {}\n");
  ws.write("src/b.ts", "import { a } from './a'\nexport const b = 1\n");
  testing::Daemon daemon;

  auto analyzed = daemon.call(1, "semantic.analyze",
                              json::Value{{"workspaceRoot", ws.path()}, {"tasks", tasks()}, {"mode", "Custom Mode"},
                                          {"config", {{"blockOnSeverities", {"warning"}}}}});
  ASSERT_TRUE(analyzed);
  // This is a reference into the answer, so analyzed has to stay alive and unchanged while r is
  // used, which is up to the comparisons with the later reads.
  const auto& r = (*analyzed)["result"];
  ASSERT_TRUE(r.is_object()) << analyzed->dump();
  EXPECT_EQ(r["mode"], "Custom Mode");
  EXPECT_EQ(r["status"], "warning");
  // Both files are new to the daemon, so both count as changed. a.ts and b.ts import each other,
  // which makes one cycle.
  EXPECT_EQ(r["summary"], (json::Value{{"fileCount", 2}, {"changedFileCount", 2}, {"conflictCount", 2}, {"cycleCount", 1}}));
  EXPECT_EQ(r["report"]["importGraph"]["src/a.ts"], json::Value::array({"src/b.ts"}));
  // The overall status stays at warning although the config lists that severity as blocking. T1
  // carries the block in its own reasons, given as the title of the conflict.
  EXPECT_EQ(r["taskStatuses"]["T1"]["semanticBlockedReasons"],
            json::Value::array({r["conflicts"][0]["title"]}));
  EXPECT_EQ(r["knowledgeTree"]["exportKind"], "repo_map");
  EXPECT_TRUE(std::filesystem::exists(ws.file(".zenk/cache/semantic/latest-report.json")));

  // The reads answer the stored result.
  auto status = daemon.call(2, "semantic.status");
  // Equality with the whole first answer shows that status returns the stored result unaltered,
  // not a shortened form.
  EXPECT_EQ((*status)["result"], r);
  auto conflicts = daemon.call(3, "semantic.conflicts");
  EXPECT_EQ((*conflicts)["result"], r["conflicts"]);
  auto tree = daemon.call(4, "semantic.knowledgeTree");
  EXPECT_EQ((*tree)["result"], r["knowledgeTree"]);

  // Changing a signature blocks the owning task on its preflight.
  ws.write("src/a.ts", "import { b } from './b'\nexport function a(x: string) {}\n");
  // The parameter type of a() went from number to string since the last run. No config is sent
  // this time, so the block does not rest on the warning setting used above.
  auto preflight = daemon.call(5, "semantic.preflight",
                               json::Value{{"workspaceRoot", ws.path()}, {"taskId", "T1"}, {"tasks", tasks()}});
  const auto& p = (*preflight)["result"];
  ASSERT_TRUE(p.is_object()) << preflight->dump();
  EXPECT_EQ(p["status"], "blocked");
  EXPECT_EQ(p["taskStatus"]["taskId"], "T1");
  ASSERT_EQ(p["conflicts"].size(), 2u) << p.dump();
  EXPECT_EQ(p["conflicts"][0]["conflictKind"], "signature_changed");
  EXPECT_EQ(p["conflicts"][0]["affectedLocations"],
            json::Value::array({{{"filePath", "src/a.ts"}, {"startLine", 2}, {"endLine", 2}}}));
  auto after = daemon.call(6, "semantic.status");
  // A preflight is a full run as far as storage goes: its result takes the place of the one from
  // analyze, and its mode shows which of them status now returns.
  EXPECT_EQ((*after)["result"]["mode"], "preflight");

  // An unknown task id is no error. The answer holds a task status with empty strings and zero
  // counts, an empty overall status and no conflicts member, so a caller has to recognise it by
  // the empty taskId.
  auto unknown = daemon.call(7, "semantic.preflight",
                             json::Value{{"workspaceRoot", ws.path()}, {"taskId", "nobody"}, {"tasks", tasks()}});
  EXPECT_EQ((*unknown)["result"],
            (json::Value{{"taskStatus",
                          {{"taskId", ""},
                           {"semanticStatus", ""},
                           {"architectureStatus", ""},
                           {"semanticConflictCounts", {{"informational", 0}, {"warning", 0}, {"breaking", 0}, {"critical", 0}}},
                           {"semanticLastAnalyzedAt", 0}}},
                         {"status", ""}}))
      << unknown->dump();

  // Exports go to whatever workspace is named, under a task's names when one is given.
  testing::TempDir other;
  // The export writes the stored result of the first workspace into the second one, which was
  // never analysed. Only the two summaries carry the task id; the graph keeps its usual name.
  auto exported = daemon.call(8, "semantic.exportKnowledgeTree", json::Value{{"workspaceRoot", other.path()}, {"taskId", "T1"}});
  EXPECT_EQ((*exported)["result"],
            (json::Value{{"markdownPath", other.path() + "/.zenk/knowledge-tree/task-impact-T1.md"},
                         {"htmlPath", other.path() + "/.zenk/knowledge-tree/task-impact-T1.html"},
                         {"graphPath", other.path() + "/.zenk/knowledge-tree/dependency-graph.json"}}))
      << exported->dump();
  // The refused id reaches the client as the JSON-RPC internal error code, not as invalid params.
  auto refused = daemon.call(9, "semantic.exportKnowledgeTree", json::Value{{"workspaceRoot", other.path()}, {"taskId", "../x"}});
  EXPECT_EQ((*refused)["error"]["code"], -32603) << refused->dump();

  // The answer returns the cleaned form of both inputs: "/src/" becomes "src" and "Folder" becomes
  // "folder". The count of 2 stands for a.ts and b.ts.
  auto tip = daemon.call(10, "render.getKnowledgeNodeTip",
                         json::Value{{"workspaceRoot", ws.path()}, {"nodePath", "/src/"}, {"nodeKind", "Folder"}});
  EXPECT_EQ((*tip)["result"], (json::Value{{"nodePath", "src"},
                                           {"nodeKind", "folder"},
                                           {"tip", "Knowledge tree: 2 mapped module(s) under this folder."},
                                           {"source", "knowledge_tree"}}))
      << tip->dump();
  // The tip method also answers to its name without the "render." prefix.
  auto bare = daemon.call(11, "getKnowledgeNodeTip",
                          json::Value{{"workspaceRoot", ws.path()}, {"nodePath", "src/a.ts"}, {"nodeKind", "file"}});
  EXPECT_EQ((*bare)["result"]["tip"], "Knowledge tree: 1 owning task(s), 2 impacted task(s).") << bare->dump();
}

// A scan takes the first source files in path order up to its bound (here lowered to
// three) and says where it stopped; a run was whole before, however many files it held.
// A folder's sources come after the names that sort before its "/" ("lib-d.ts" before
// "lib/c.ts").
TEST(SemanticDaemon, AScanPastItsFileBoundSaysWhereItStoppedShort) {
  testing::TempDir ws;
  for (const char* file : {"src/a.ts", "src/b.ts", "src/lib/c.ts", "src/lib-d.ts", "z.ts"}) ws.write(file, "export const x = 1\n");
  testing::DaemonOptions options;
  // The bound reaches the daemon through its environment, so it has to be set in the options
  // before the process starts.
  options.env["ZENK_SEMANTIC_MAX_FILES"] = "3";
  testing::Daemon daemon(options);

  auto analyzed = daemon.call(1, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}});
  ASSERT_TRUE(analyzed);
  const auto& r = (*analyzed)["result"];
  ASSERT_TRUE(r.is_object()) << analyzed->dump();
  EXPECT_EQ(r["summary"]["fileCount"], 3);
  // In byte order "-" (45) comes before "/" (47), which gives a.ts, b.ts, lib-d.ts, lib/c.ts,
  // z.ts. Three fit. Both lib/c.ts and z.ts are left out, but only the first of them is named.
  EXPECT_EQ(r["scanStoppedShort"], (json::Value{{"fileLimit", 3}, {"firstPathLeftOut", "src/lib/c.ts"}})) << r.dump();
  EXPECT_EQ(r["knowledgeTree"]["metadata"]["indexedFileCount"], 3);
  // Files without imports are keys of the import graph too, so the keys list exactly what was
  // scanned.
  json::Value graph = json::Value::array();
  for (const auto& [path, imports] : r["report"]["importGraph"].items()) graph.push_back(path);
  EXPECT_EQ(graph, json::Value::array({"src/a.ts", "src/b.ts", "src/lib-d.ts"}));

  // No tasks are sent, so "T" is unknown, yet the answer must still say that the scan was cut
  // short.
  auto preflight = daemon.call(2, "semantic.preflight", json::Value{{"workspaceRoot", ws.path()}, {"taskId", "T"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ((*preflight)["result"]["scanStoppedShort"], r["scanStoppedShort"]) << preflight->dump();

  // Within the bound the answer has no such member.
  std::filesystem::remove(ws.file("src/lib/c.ts"));
  // Removing both files left out before leaves exactly three. A count equal to the bound is still
  // a whole scan, so the test also guards against being off by one.
  std::filesystem::remove(ws.file("z.ts"));
  auto whole = daemon.call(3, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["result"]["summary"]["fileCount"], 3) << whole->dump();
  EXPECT_FALSE((*whole)["result"].contains("scanStoppedShort")) << whole->dump();
}

// Each failure must come back as a JSON-RPC error with its cause in data, and the daemon must go
// on serving the calls after it.
TEST(SemanticDaemon, Failures) {
  testing::TempDir ws;
  testing::Daemon daemon;
  auto noParams = daemon.call(1, "semantic.analyze");
  EXPECT_EQ((*noParams)["error"]["code"], -32603) << noParams->dump();
  EXPECT_EQ((*noParams)["error"]["data"], "params are missing: expected an object");
  auto badType = daemon.call(2, "semantic.analyze", json::Value{{"workspaceRoot", 5}});
  EXPECT_EQ((*badType)["error"]["code"], -32603) << badType->dump();
  // An empty object decodes without complaint and leaves the root empty. The failure then comes
  // from the file system, which is why the message has nothing between "lstat" and the colon.
  auto noRoot = daemon.call(3, "semantic.analyze", json::Value::object());
  EXPECT_EQ((*noRoot)["error"]["data"], "lstat : no such file or directory") << noRoot->dump();
  // Preflight scans the workspace as analyze does, so a missing root gives the same kind of
  // message.
  auto missing = daemon.call(4, "semantic.preflight", json::Value{{"workspaceRoot", ws.file("gone")}});
  EXPECT_EQ((*missing)["error"]["data"], "lstat " + ws.file("gone") + ": no such file or directory") << missing->dump();
  // Nothing was stored by the failures.
  auto status = daemon.call(5, "semantic.status");
  EXPECT_TRUE((*status)["result"].is_null()) << status->dump();
  auto tip = daemon.call(6, "render.getKnowledgeNodeTip", json::Value{{"nodeKind", 3}});
  EXPECT_EQ((*tip)["error"]["code"], -32603) << tip->dump();
}

// A report file that cannot be replaced ends the run with the error of writing that
// file; the files before it are written, the files after it keep what they held, and
// no temporary file is left behind.
TEST(SemanticDaemon, ReportWriteFailuresStopInWriteOrder) {
  struct Case {
    std::string name;
    std::string blocker;  // made a folder (or, for .zenk and its cache folder, a file) before the run
    std::string error;    // after the workspace path
    std::vector<std::string> written;
    std::vector<std::string> notWritten;
  };
  const std::string cache = ".zenk/cache/semantic/";
  const std::string tree = ".zenk/knowledge-tree/";
  // The cases follow the order of writing: the folders, then snapshots, report, Markdown, page and
  // graph. Each blocker moves the stop one step further. The blocked file itself is in neither
  // list, since a folder of that name exists. A new report file needs a case at its place in this
  // order and an entry in the lists of the others.
  const std::vector<Case> cases = {
      {"zenk folder is a file", ".zenk", "mkdir {ws}/.zenk: not a directory", {}, {}},
      {"cache folder is a file", ".zenk/cache", "mkdir {ws}/.zenk/cache: not a directory", {}, {".zenk/knowledge-tree"}},
      {"snapshots", cache + "task-snapshots.json", "open {ws}/" + cache + "task-snapshots.json: is a directory", {},
       {cache + "latest-report.json", tree + "repository-map.md", tree + "dependency-graph.json"}},
      {"report", cache + "latest-report.json", "open {ws}/" + cache + "latest-report.json: is a directory",
       {cache + "task-snapshots.json"},
       {tree + "repository-map.md", tree + "repository-map.html", tree + "dependency-graph.json"}},
      {"markdown", tree + "repository-map.md", "open {ws}/" + tree + "repository-map.md: is a directory",
       {cache + "task-snapshots.json", cache + "latest-report.json"},
       {tree + "repository-map.html", tree + "dependency-graph.json"}},
      {"page", tree + "repository-map.html", "open {ws}/" + tree + "repository-map.html: is a directory",
       {cache + "latest-report.json", tree + "repository-map.md"}, {tree + "dependency-graph.json"}},
      {"graph", tree + "dependency-graph.json", "open {ws}/" + tree + "dependency-graph.json: is a directory",
       {cache + "latest-report.json", tree + "repository-map.md", tree + "repository-map.html"}, {}},
  };
  // One daemon serves all cases while each gets a new workspace, so the status call at the end
  // covers every failed run at once.
  testing::Daemon daemon;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir ws;
    ws.write("src/a.ts", "export const a = 1\n");
    // These two names must be folders for the run to go on, so a plain file blocks them. The other
    // blockers are files to be written, and a folder of the same name stands in their way.
    if (c.blocker == ".zenk" || c.blocker == ".zenk/cache") {
      ws.write(c.blocker, "");
    } else {
      std::filesystem::create_directories(ws.file(c.blocker));
    }
    auto answer = daemon.call(++id, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}, {"tasks", tasks()}});
    ASSERT_TRUE(answer);
    std::string want = c.error;
    // The workspace path is known only inside the loop, so the messages carry a placeholder of
    // four characters. Only the first one is replaced, and each message holds just one.
    want.replace(want.find("{ws}"), 4, ws.path());
    EXPECT_EQ((*answer)["error"]["data"], want) << answer->dump();
    for (const auto& f : c.written) EXPECT_TRUE(std::filesystem::is_regular_file(ws.file(f))) << f;
    for (const auto& f : c.notWritten) EXPECT_FALSE(std::filesystem::exists(ws.file(f))) << f;
    for (const std::string& folder : std::vector<std::string>{cache, tree}) {
      // The early cases stop before these folders are made, and directory_iterator throws on a
      // folder that does not exist.
      if (!std::filesystem::is_directory(ws.file(folder))) continue;
      for (const auto& entry : std::filesystem::directory_iterator(ws.file(folder))) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
      }
    }
  }
  // None of the failed runs became the last result.
  auto status = daemon.call(++id, "semantic.status");
  EXPECT_TRUE((*status)["result"].is_null()) << status->dump();
}

// A path that holds a NUL byte names no file: the system would read it only up to that
// byte, another path. The scan and the export refuse it, the tip falls back, and
// nothing is written under the shorter name.
TEST(SemanticDaemon, PathsWithANulByteAreRefused) {
  testing::TempDir ws;
  ws.write("src/a.ts", "export const a = 1\n");
  testing::Daemon daemon;
  // Built by count, because a string made from the literal "\0" would end at that byte and be
  // empty.
  const std::string nul(1, '\0');
  // Cut at the NUL, this path would be the workspace itself, which exists, and the scan would
  // succeed. The error has to repeat the full name, with the NUL and what follows it.
  auto scan = daemon.call(1, "semantic.analyze", json::Value{{"workspaceRoot", ws.path() + nul + "/etc"}});
  ASSERT_TRUE(scan);
  EXPECT_EQ((*scan)["error"]["data"], "lstat " + ws.path() + nul + "/etc: invalid argument") << scan->dump();
  auto preflight = daemon.call(2, "semantic.preflight", json::Value{{"workspaceRoot", ws.path() + nul}});
  EXPECT_EQ((*preflight)["error"]["data"], "lstat " + ws.path() + nul + ": invalid argument") << preflight->dump();

  // A good run has to come first: without a stored result the export answers null and never gets
  // to its paths. The run also creates the folder used by the first case.
  auto analyzed = daemon.call(3, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}});
  ASSERT_TRUE(analyzed && analyzed->contains("result")) << analyzed->dump();
  const std::string tree = ws.path() + "/.zenk/knowledge-tree";
  // A NUL in the task id lets the folder step pass and fails on the Markdown file, the first one
  // opened. A NUL in the root already fails when the folder is made.
  struct Case {
    std::string root, taskId, error;
  } cases[] = {
      {ws.path(), "a" + nul + "b", "open " + tree + "/task-impact-a" + nul + "b.md: invalid argument"},
      {ws.path() + nul + "x", "", "mkdir " + ws.path() + nul + "x/.zenk/knowledge-tree: invalid argument"},
  };
  // Starts at the last id used above, so the next call is number 4.
  int id = 3;
  for (const auto& c : cases) {
    auto exported =
        daemon.call(++id, "semantic.exportKnowledgeTree", json::Value{{"workspaceRoot", c.root}, {"taskId", c.taskId}});
    ASSERT_TRUE(exported);
    EXPECT_EQ((*exported)["error"]["data"], c.error) << exported->dump();
  }
  // These are the names a cut at the NUL would leave: "task-impact-a" on its own, or with the
  // extension put back.
  EXPECT_FALSE(std::filesystem::exists(tree + "/task-impact-a"));
  EXPECT_FALSE(std::filesystem::exists(tree + "/task-impact-a.md"));

  // The workspace has a report that maps src/a.ts, so a path cut at the NUL would find it and
  // answer for src from the knowledge tree. The fallback shows that it was not read.
  auto tip =
      daemon.call(++id, "render.getKnowledgeNodeTip",
                  json::Value{{"workspaceRoot", ws.path() + nul + "x"}, {"nodePath", "src"}, {"nodeKind", "folder"}});
  EXPECT_EQ((*tip)["result"]["source"], "fallback") << tip->dump();
}

// Sources written as ES modules name the file TypeScript emits ("./run.js" for run.ts);
// the graph reaches the TypeScript file, and a cycle through such imports is found.
// Specifiers that name an existing file keep resolving to it.
TEST(SemanticDaemon, EmittedExtensionsReachTheTypeScriptSources) {
  testing::TempDir ws;
  // Two of these imports give no edge: missing.js has no source behind it, and "./Upper.JS" does
  // not reach Upper.ts because the emitted extension is matched in lower case only. The re-export
  // and the type-only import count like any other import.
  ws.write("src/index.ts",
           "export { run } from './run.js'\n"
           "import { View } from './view.js'\n"
           "import type { Options } from './types.js'\n"
           "import { legacy } from './legacy.js'\n"
           "import { gone } from './missing.js'\n"
           "import { upper } from './Upper.JS'\n");
  // The import() call inside the function body counts as an edge as well, so lazy.ts is expected
  // next to helper.ts.
  ws.write("src/run.ts", "import { helper } from './util/helper.js'\nexport async function run() { await import('./lazy.js') }\n");
  ws.write("src/util/helper.ts", "import { run } from '../run.js'\nexport const helper = () => run\n");
  ws.write("src/lazy.ts", "export const lazy = 1\n");
  // "./both.jsx" leads to both.tsx, while "./both.js" could mean either file and takes both.ts.
  // With view.tsx as the only candidate, "./view.js" above does reach a .tsx file.
  ws.write("src/view.tsx", "import { Both } from './both.jsx'\nimport { both } from './both.js'\nexport const View = Both\n");
  ws.write("src/both.ts", "export const both = 1\n");
  ws.write("src/both.tsx", "export const Both = 1\n");
  ws.write("src/types.d.ts", "export interface Options {}\n");
  // legacy.js exists, so the import in index.ts stays with it although legacy.ts is there too. Its
  // own imports cover the module pairs: .mjs leads to .mts and, through require, .cjs to .cts.
  ws.write("src/legacy.js", "import { esm } from './esm.mjs'\nconst cjs = require('./cjs.cjs')\nexports.legacy = 1\n");
  ws.write("src/legacy.ts", "export const legacy = 2\n");
  ws.write("src/esm.mts", "export const esm = 1\n");
  ws.write("src/cjs.cts", "export const cjs = 1\n");
  ws.write("src/Upper.ts", "export const upper = 1\n");
  testing::Daemon daemon;

  auto analyzed = daemon.call(1, "semantic.analyze", json::Value{{"workspaceRoot", ws.path()}, {"tasks", json::Value::array()}});
  ASSERT_TRUE(analyzed);
  const auto& report = (*analyzed)["result"]["report"];
  ASSERT_TRUE(report.is_object()) << analyzed->dump();
  const auto& graph = report["importGraph"];
  // The expected targets are in path order, not in order of import: view.tsx names both.jsx first,
  // but both.ts comes first in the list.
  struct Case {
    const char* from;
    json::Value to;
  } cases[] = {
      {"src/index.ts", {"src/legacy.js", "src/run.ts", "src/types.d.ts", "src/view.tsx"}},
      {"src/run.ts", {"src/lazy.ts", "src/util/helper.ts"}},
      {"src/util/helper.ts", {"src/run.ts"}},
      {"src/view.tsx", {"src/both.ts", "src/both.tsx"}},
      {"src/legacy.js", {"src/cjs.cts", "src/esm.mts"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph[c.from], c.to) << c.from << ": " << graph.dump();
  }
  // Sets of members make the comparison independent of the file a cycle starts with and of the
  // order in which the cycles are reported.
  std::set<std::set<std::string>> cycles;
  for (const auto& cycle : report["cycles"]) {
    std::set<std::string> members;
    for (const auto& p : cycle) members.insert(p.get<std::string>());
    cycles.insert(members);
  }
  // run.ts imports helper.js and helper.ts imports run.js, so the cycle exists only if both
  // emitted names resolve to their sources. Other cycles in the report would not fail the test.
  EXPECT_TRUE(cycles.contains(std::set<std::string>{"src/run.ts", "src/util/helper.ts"})) << report["cycles"].dump();
}

}  // namespace
}  // namespace rerev
