/*
 * Runs the semantic analysis over small source trees in temporary folders and checks its
 * conflicts, statuses and report. Export conflicts come from comparing a tree with what the
 * runtime remembers of the last successful run, so many tests run once to set that baseline, edit
 * a file and run again. The fixture's runtime lives for one test, which makes the order of writes
 * and runs part of each case. Tests that need an empty memory build a second runtime of their own.
 */
#include "semantic/semantic_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "semantic/semantic_helpers.h"
#include "support/temp_dir.h"

namespace rerev::semantic {
namespace {

using Paths = std::vector<std::string>;

// Builds a task that owns the given files. Each path becomes a range with nothing but its first
// member given. The scope list stays empty unless a test passes one, because a usable scope
// replaces the file ranges when ownership is decided.
SemanticTaskSnapshot task(std::string id, std::vector<std::string> files, std::vector<std::string> scope = {}) {
  SemanticTaskSnapshot t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  for (auto& f : files) t.fileRanges.push_back({std::move(f)});
  for (auto& f : scope) t.scopeRanges.push_back({std::move(f)});
  return t;
}

class RuntimeTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The fixed clock lets tests compare the result's time stamps exactly.
  SemanticRuntime runtime{[] { return int64_t{1700000000123}; }};

  SemanticAnalysisInput input(std::vector<SemanticTaskSnapshot> tasks = {}) {
    SemanticAnalysisInput in;
    in.workspaceRoot = dir.path();
    in.tasks = std::move(tasks);
    in.mode = "full";
    return in;
  }
  // Runs the analysis on the fixture's runtime, so each call also moves the baseline for the next
  // one. EXPECT_TRUE does not stop the test: after a failed run the error text is recorded and the
  // caller gets nullptr.
  std::shared_ptr<const SemanticAnalysisResult> run(const SemanticAnalysisInput& in) {
    auto r = runtime.analyze(Context::background(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }
};

// Flattens conflicts to "task kind symbol" in list order, so a comparison checks the order too. A
// conflict without a symbol ends in a blank, as in "ui architecture_violation ".
std::vector<std::string> kinds(const std::vector<SemanticConflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.taskId + " " + c.conflictKind + " " + c.symbolKey);
  return out;
}

// With nothing remembered, both files count as changed, but their exports have no earlier form to
// differ from. What is left is the import cycle.
TEST_F(RuntimeTest, FirstRunCountsEveryFileAsChangedWithoutExportConflicts) {
  dir.write("src/a.ts", "import { b } from './b'\nexport function a(x) {}\n");
  dir.write("src/b.ts", "import { a } from './a'\nexport const b = 1\n");
  auto r = run(input({task("T1", {"src/a.ts"})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, "full");
  EXPECT_EQ(r->summary.fileCount, 2);
  EXPECT_EQ(r->summary.changedFileCount, 2);
  EXPECT_EQ(r->summary.cycleCount, 1);
  EXPECT_EQ(r->report.changedFiles, (Paths{"src/a.ts", "src/b.ts"}));
  // The cycle spans two files but gives one conflict, as conflicts are made per owning task and T1
  // is the one owner.
  ASSERT_EQ(r->conflicts.size(), 1u);
  const auto& c = r->conflicts[0];
  EXPECT_EQ(c.conflictKind, "circular_dependency");
  EXPECT_EQ(c.severity, "warning");
  // The title names each file of the cycle once and does not return to the first.
  EXPECT_EQ(c.title, "Circular dependency detected: src/a.ts -> src/b.ts");
  EXPECT_EQ(c.affectedFiles, (Paths{"src/a.ts", "src/b.ts"}));
  EXPECT_EQ(c.impactedTasks, Paths{"T1"});
  EXPECT_EQ(r->status, "warning");
  EXPECT_EQ(r->architectureStatus, "pass");
  EXPECT_EQ(r->generatedAt, 1700000000123);
  const auto& s = r->taskStatuses.at("T1");
  EXPECT_EQ(s.semanticConflictCounts.warning, 1);
  EXPECT_EQ(s.semanticLastAnalyzedAt, 1700000000123);
  EXPECT_EQ(r->report.importGraph.at("src/a.ts"), Paths{"src/b.ts"});
  // Compares pointers: the runtime hands out the very object that the run returned.
  EXPECT_EQ(runtime.latestResult(), r);
}

// The first run sets the baseline. The second finds the same content and so reports neither a
// change nor a conflict.
TEST_F(RuntimeTest, SecondRunWithoutChangesFindsNothingChanged) {
  dir.write("a.ts", "export function f(x) {}\n");
  run(input({task("T1", {"a.ts"})}));
  auto r = run(input({task("T1", {"a.ts"})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.changedFileCount, 0);
  EXPECT_TRUE(r->conflicts.empty());
  EXPECT_EQ(r->status, "pass");
}

// A later run, served by what earlier runs learnt, answers what a fresh runtime answers
// over the same tree: the changed list aside, which only a fresh runtime sees whole.
TEST_F(RuntimeTest, LaterRunsAnswerWhatAFreshRunAnswers) {
  dir.write("src/a.ts", "import { b } from './b'\nimport { c } from './c'\nimport { d } from '../lib/d'\n");
  dir.write("src/b.ts", "import { a } from './a'\nexport const b = 1\n");
  dir.write("lib/d/index.ts", "export function d(x) {}\n");
  dir.write("lib/e.ts", "import './f'\nimport { d } from './d'\n");
  auto tasks = std::vector<SemanticTaskSnapshot>{task("T1", {"src/a.ts", "lib/e.ts"}), task("T2", {"src/b.ts"})};
  // Reduces a result to what must not depend on earlier runs. Changed files, their count, export
  // conflicts and the statuses drawn from them differ by design between a used and a fresh
  // runtime, so they are blanked in a copy. The rest is compared as indented JSON, which makes a
  // mismatch readable.
  auto answer = [](const SemanticAnalysisResult& r) {
    SemanticAnalysisResult copy = r;
    copy.report.changedFiles.clear();
    copy.summary.changedFileCount = 0;
    std::erase_if(copy.conflicts, [](const SemanticConflict& c) { return c.conflictKind != kConflictCircular; });
    copy.conflictsByTask.clear();
    copy.taskStatuses.clear();
    copy.status.clear();
    auto text = json::toText(copy, 2);
    return text ? *text : text.error().text();
  };
  // Analyses the tree as it stands twice, with the fixture's runtime, which has seen all earlier
  // steps, and with a new one that has seen none. The steps below therefore build on each other
  // and cannot be reordered freely.
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    auto served = run(input(tasks));
    SemanticRuntime freshRuntime{[] { return int64_t{1700000000123}; }};
    auto fresh = freshRuntime.analyze(Context::background(), input(tasks));
    ASSERT_TRUE(served && fresh);
    EXPECT_EQ(answer(*served), answer(**fresh));
  };
  compare("first run");
  compare("nothing changed");
  // src/a.ts has imported ./c from the start, without a target. Adding the file must change the
  // edges of src/a.ts although its own text stays the same, so an unchanged importer is no proof
  // that its old edges still hold.
  dir.write("src/c.ts", "import { b } from './b'\n");
  compare("an import target added");
  // The reverse case: src/a.ts and src/c.ts are untouched but lose their target, and the cycle
  // between a and b goes with it.
  std::filesystem::remove(dir.file("src/b.ts"));
  compare("an import target removed");
  std::filesystem::rename(dir.file("lib/d/index.ts"), dir.file("lib/d.js"));
  compare("an index file replaced by a file of the folder's name");
  dir.write("lib/f.ts", "import { e } from './e'\n");
  compare("a cycle closed by a new file");
  dir.write("src/a.ts", "import { c } from './c'\n");
  compare("the importing file changed");
}

// Follows one changed file through every role a task can have: owner of the file, owner of a
// direct importer, owner of an importer two steps away, and target of the run.
TEST_F(RuntimeTest, ExportChangesBecomeConflictsOfOwnersAndTarget) {
  dir.write("src/api.ts", "export function keep(a) {}\nexport function gone() {}\nexport function sig(a) {}\n");
  dir.write("src/use.ts", "import { keep } from './api'\n");
  dir.write("src/far.ts", "import './use'\nimport { u } from './use'\n");
  std::vector<SemanticTaskSnapshot> tasks = {task("owner", {"src/api.ts"}), task("user", {"src/use.ts"}),
                                             task("far", {"src/far.ts"})};
  run(input(tasks));
  // The body of keep changes (no conflict), gone is renamed, sig gets another parameter.
  dir.write("src/api.ts", "export function keep(a) { return 1 }\n\nexport function sig(a, b) {}\nexport function renamed() {}\n");
  auto in = input(tasks);
  // The target task is charged with the conflicts of changed files in addition to their owners, so
  // two findings become four conflicts below. The new export renamed gives none, since an addition
  // breaks no importer.
  in.targetTaskId = "agent";
  auto r = run(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.changedFiles, Paths{"src/api.ts"});
  EXPECT_EQ(kinds(r->conflicts),
            (Paths{"agent module_export_removed function#gone", "agent signature_changed function#sig",
                   "owner module_export_removed function#gone", "owner signature_changed function#sig"}));
  const auto& removed = r->conflicts[0];
  EXPECT_EQ(removed.severity, "critical");
  EXPECT_EQ(removed.title, "Removed export gone from src/api.ts");
  ASSERT_EQ(removed.affectedLocations.size(), 1u);
  EXPECT_EQ(removed.affectedLocations[0].startLine, 1);
  // Depth 1: the owners of the file and of its direct importers.
  EXPECT_EQ(removed.impactedTasks, (Paths{"owner", "user"}));
  const auto& changed = r->conflicts[1];
  EXPECT_EQ(changed.severity, "breaking");
  EXPECT_EQ(changed.title, "Signature changed for sig in src/api.ts");
  EXPECT_EQ(changed.affectedLocations[0].startLine, 3);
  EXPECT_EQ(changed.affectedLocations[0].endLine, 3);
  // The target task is no task of the input: its conflicts stay in the list only.
  EXPECT_FALSE(r->conflictsByTask.contains("agent"));
  EXPECT_EQ(r->status, "blocked");
  EXPECT_EQ(r->taskStatuses.at("owner").semanticConflictCounts.critical, 1);
  EXPECT_EQ(r->taskStatuses.at("owner").semanticConflictCounts.breaking, 1);
  // Being impacted is not owning: user is listed in impactedTasks, yet the conflict does not count
  // against its status.
  EXPECT_EQ(r->taskStatuses.at("user").semanticStatus, "pass");
  EXPECT_TRUE(r->conflictsByTask.at("user").empty());
}

// The imports form a chain, c to b to a, and a.ts changes its signature. Depth 1 reaches B and
// depth 2 reaches C as well. Depths 0 and -3 give the same answer as 1, so direct importers are
// included even then.
TEST_F(RuntimeTest, DependencyDepthReachesFartherImporters) {
  dir.write("a.ts", "export function f(x) {}\n");
  dir.write("b.ts", "import { f } from './a'\n");
  dir.write("c.ts", "import { g } from './b'\n");
  std::vector<SemanticTaskSnapshot> tasks = {task("A", {"a.ts"}), task("B", {"b.ts"}), task("C", {"c.ts"})};
  for (int64_t depth : {0, -3, 1, 2}) {
    // A new runtime for each depth keeps the baseline of one round out of the next.
    SemanticRuntime fresh{[] { return int64_t{1}; }};
    auto in = input(tasks);
    in.config.maxDependencyDepth = depth;
    ASSERT_TRUE(fresh.analyze(Context::background(), in));
    dir.write("a.ts", "export function f(x, y) {}\n");
    auto r = fresh.analyze(Context::background(), in);
    // Puts the old signature back so that the next round starts from the same text. The result in
    // r is already computed and is not affected.
    dir.write("a.ts", "export function f(x) {}\n");
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)->conflicts.size(), 1u);
    Paths want = depth >= 2 ? Paths{"A", "B", "C"} : Paths{"A", "B"};
    EXPECT_EQ((*r)->conflicts[0].impactedTasks, want) << depth;
  }
}

// The kind is part of an export's key. class#Shape disappears and interface#Shape is new, so the
// edit reads as one removal and one addition rather than a changed signature, and the addition
// gives no conflict.
TEST_F(RuntimeTest, ClassTurnedInterfaceIsARemoval) {
  dir.write("m.ts", "export class Shape {\n}\n");
  run(input({task("T", {"m.ts"})}));
  dir.write("m.ts", "export interface Shape {\n}\n");
  auto r = run(input({task("T", {"m.ts"})}));
  EXPECT_EQ(kinds(r->conflicts), Paths{"T module_export_removed class#Shape"});
}

TEST_F(RuntimeTest, NamedChangedFilesCountWithoutConflicts) {
  dir.write("a.ts", "export const a = 1\n");
  run(input({task("T", {"a.ts"})}));
  auto in = input({task("T", {"a.ts"})});
  // Paths named by the caller are cleaned and blank ones dropped, then added to the changed list
  // without a check against the disk: missing.ts is counted too. Naming a.ts brings no conflict
  // because its exports equal the remembered ones.
  in.changedFiles = {"./a.ts", "missing.ts", " "};
  auto r = run(in);
  EXPECT_EQ(r->report.changedFiles, (Paths{"a.ts", "missing.ts"}));
  EXPECT_EQ(r->summary.changedFileCount, 2);
  EXPECT_TRUE(r->conflicts.empty());
}

// Deleting a whole file is not treated like removing its exports: the run after it shows no
// conflict and no changed file, even though the task still lists b.ts.
TEST_F(RuntimeTest, DeletedFilesAreForgotten) {
  dir.write("a.ts", "export const a = 1\n");
  dir.write("b.ts", "export const b = 1\n");
  run(input({task("T", {"a.ts", "b.ts"})}));
  std::filesystem::remove(dir.file("b.ts"));
  auto r = run(input({task("T", {"a.ts", "b.ts"})}));
  EXPECT_TRUE(r->conflicts.empty());
  EXPECT_EQ(r->summary.changedFileCount, 0);
  // Back again, it is new: changed, and with nothing remembered no conflict.
  dir.write("b.ts", "export const c = 1\n");
  r = run(input({task("T", {"a.ts", "b.ts"})}));
  EXPECT_EQ(r->report.changedFiles, Paths{"b.ts"});
  EXPECT_TRUE(r->conflicts.empty());
}

// The rule forbids files below one prefix to import files below others. Its paths are cleaned
// before matching, so ./src/ui and src/db/ work as src/ui and src/db. The runs share one runtime,
// which lets the second one see a signature change.
TEST_F(RuntimeTest, ArchitectureRulesAndStatuses) {
  dir.write("src/ui/view.ts", "import { db } from '../db/conn'\nexport function v(a) {}\n");
  dir.write("src/ui-kit/button.ts", "import { db } from '../db/conn'\n");
  dir.write("src/db/conn.ts", "export const db = 1\n");
  std::vector<SemanticTaskSnapshot> tasks = {task("ui", {"src/ui/view.ts"}), task("kit", {"src/ui-kit/button.ts"}),
                                             task("none", {})};
  auto in = input(tasks);
  // With breaking as the one blocking severity, the rule's warning marks a task without blocking
  // it.
  in.config.blockOnSeverities = {"breaking"};
  in.config.architectureRules = {{"./src/ui", {"src/api", "src/db/"}, "warning"}};
  auto r = run(in);
  ASSERT_TRUE(r);
  // The prefix test is on text: src/ui also governs src/ui-kit.
  EXPECT_EQ(kinds(r->conflicts), (Paths{"kit architecture_violation ", "ui architecture_violation "}));
  EXPECT_EQ(r->conflicts[1].title, "Architecture violation: src/ui/view.ts imports src/db/conn.ts");
  EXPECT_EQ(r->conflicts[1].affectedFiles, (Paths{"src/ui/view.ts", "src/db/conn.ts"}));
  EXPECT_EQ(r->conflicts[1].impactedTasks, Paths{"ui"});
  const auto& ui = r->taskStatuses.at("ui");
  EXPECT_EQ(ui.semanticStatus, "warning");
  EXPECT_EQ(ui.architectureStatus, "warning");
  EXPECT_TRUE(ui.semanticBlockedReasons.empty());
  EXPECT_EQ(r->taskStatuses.at("none").architectureStatus, "pass");
  // The run takes a warning from its tasks even though the task none passes.
  EXPECT_EQ(r->architectureStatus, "warning");

  // A violation and a signature change: both statuses blocked, the breaking title a reason.
  dir.write("src/ui/view.ts", "import { db } from '../db/conn'\nexport function v(a, b) {}\n");
  r = run(in);
  const auto& blocked = r->taskStatuses.at("ui");
  EXPECT_EQ(blocked.semanticStatus, "blocked");
  EXPECT_EQ(blocked.architectureStatus, "blocked");
  EXPECT_EQ(blocked.semanticBlockedReasons, Paths{"Signature changed for v in src/ui/view.ts"});
  EXPECT_EQ(r->status, "blocked");

  // An unknown severity counts as informational.
  in.config.architectureRules[0].severity = "error";
  // No source file changed since the last run, yet the violation is found again. Rules are tested
  // against the whole import graph on every run, unlike export conflicts, which show up once.
  r = run(in);
  EXPECT_EQ(r->taskStatuses.at("kit").semanticStatus, "pass");
  // The two statuses part here: an informational violation leaves the semantic status at pass but
  // still raises the architecture status to warning.
  EXPECT_EQ(r->taskStatuses.at("kit").architectureStatus, "warning");
  EXPECT_EQ(r->taskStatuses.at("kit").semanticConflictCounts.informational, 1);

  // Two matching rules give two conflicts per owner; no severity means breaking.
  in.config.architectureRules = {{"src/ui-kit", {"src/db"}, ""}, {"", {""}, ""}};
  r = run(in);
  EXPECT_EQ(r->taskStatuses.at("kit").semanticConflictCounts.breaking, 2);
}

TEST_F(RuntimeTest, BlockedWithoutReasonsAndTargetStatus) {
  dir.write("a.ts", "export function f(x) {}\n");
  run(input({task("T", {"a.ts"}), task("U", {})}));
  // Renaming a parameter is enough, because signatures are compared as text: x became y.
  dir.write("a.ts", "export function f(y) {}\n");
  auto in = input({task("T", {"a.ts"}), task("U", {})});
  in.targetTaskId = "U";
  auto r = run(in);
  EXPECT_EQ(r->taskStatuses.at("T").semanticStatus, "blocked");
  // This input keeps the default configuration. T is blocked by the breaking change but gets no
  // reasons, whereas the run that named breaking in blockOnSeverities listed the conflict's title.
  EXPECT_TRUE(r->taskStatuses.at("T").semanticBlockedReasons.empty());
  // The target task owns every changed file as well.
  EXPECT_EQ(r->taskStatuses.at("U").semanticStatus, "blocked");
  EXPECT_EQ(r->status, "blocked");
}

// With a target set, the run's status is the target's own. T carries the cycle's warning, but U
// owns no file in it and passes, so the run passes. Unlike export conflicts, a cycle is not
// charged to the target.
TEST_F(RuntimeTest, TargetStatusDecidesTheRunStatus) {
  dir.write("a.ts", "import './a'\nimport { a } from './a'\n");
  auto in = input({task("T", {"a.ts"}), task("U", {})});
  in.targetTaskId = "U";
  auto r = run(in);
  EXPECT_EQ(r->taskStatuses.at("T").semanticStatus, "warning");
  EXPECT_EQ(r->status, "pass");
  // A file that imports itself is a cycle of one.
  ASSERT_EQ(r->report.cycles.size(), 1u);
  EXPECT_EQ(r->report.cycles[0], Paths{"a.ts"});
  EXPECT_EQ(r->conflicts[0].title, "Circular dependency detected: a.ts");
}

// Conflicts are made for owning tasks, so without tasks the list stays empty and the statuses
// pass. The cycle is still counted in the summary.
TEST_F(RuntimeTest, WithoutTasks) {
  dir.write("a.ts", "import { b } from './b'\n");
  dir.write("b.ts", "import { a } from './a'\n");
  auto r = run(input());
  EXPECT_EQ(r->status, "pass");
  EXPECT_EQ(r->architectureStatus, "pass");
  EXPECT_TRUE(r->taskStatuses.empty());
  EXPECT_TRUE(r->conflictsByTask.empty());
  EXPECT_TRUE(r->conflicts.empty());  // a cycle nobody owns
  EXPECT_EQ(r->summary.cycleCount, 1);
  auto text = json::toText(*r);
  ASSERT_TRUE(text);
  // Empty collections are written as [] and {} rather than left out.
  EXPECT_NE(text->find("\"conflicts\":[],\"conflictsByTask\":{},\"taskStatuses\":{}"), std::string::npos);
}

// The baseline is kept per workspace root. Both trees hold an a.ts with different signatures,
// which would read as a signature change if the state were shared.
TEST_F(RuntimeTest, WorkspacesKeepTheirOwnComparisonState) {
  testing::TempDir other;
  dir.write("a.ts", "export function f(x) {}\n");
  other.write("a.ts", "export function f(x, y, z) {}\n");
  auto tasks = std::vector<SemanticTaskSnapshot>{task("T", {"a.ts"})};
  run(input(tasks));
  auto otherInput = input(tasks);
  otherInput.workspaceRoot = other.path();
  auto r = run(otherInput);
  // Another workspace's file of the same path is no earlier version of this one.
  EXPECT_TRUE(r->conflicts.empty());
  EXPECT_EQ(r->summary.changedFileCount, 1);
  // Back to the first workspace: unchanged there, whatever ran in between.
  auto again = input(tasks);
  // The trailing slash spells the same folder and has to find the same baseline.
  again.workspaceRoot = dir.path() + "/";
  r = run(again);
  EXPECT_EQ(r->summary.changedFileCount, 0);
  EXPECT_TRUE(r->conflicts.empty());
  // The last result is the process's.
  EXPECT_EQ(runtime.latestResult(), r);
}

TEST_F(RuntimeTest, OnlyTheLastWorkspacesAreRemembered) {
  std::vector<std::unique_ptr<testing::TempDir>> roots;
  // The <= creates one root more than the runtime keeps, which pushes out the first. Holding the
  // folders in roots keeps them on disk until the end of the test.
  for (size_t i = 0; i <= SemanticRuntime::kRememberedRoots; ++i) {
    roots.push_back(std::make_unique<testing::TempDir>());
    roots.back()->write("a.ts", "export const a = 1\n");
    auto in = input();
    in.workspaceRoot = roots.back()->path();
    run(in);
  }
  auto in = input();
  in.workspaceRoot = roots.back()->path();
  // Asked before the oldest root, since analysing a forgotten root stores it again and may push
  // out another.
  EXPECT_EQ(run(in)->summary.changedFileCount, 0);
  in.workspaceRoot = roots.front()->path();  // the oldest, forgotten
  EXPECT_EQ(run(in)->summary.changedFileCount, 1);
}

TEST_F(RuntimeTest, FailedRunsLeaveTheStateAlone) {
  dir.write("a.ts", "export function f(x) {}\n");
  auto tasks = std::vector<SemanticTaskSnapshot>{task("T", {"a.ts"})};
  auto first = run(input(tasks));
  // A file where the report folder should be fails the run.
  std::filesystem::remove_all(dir.file(".zenk"));
  // A plain file now holds the name of the report folder, so creating the folder fails after the
  // tree has changed.
  dir.write(".zenk", "not a folder");
  dir.write("a.ts", "export function f(x, y) {}\n");
  auto failed = runtime.analyze(Context::background(), input(tasks));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mkdir " + dir.file(".zenk") + ": not a directory");
  EXPECT_EQ(runtime.latestResult(), first);
  // The next run still compares against the state before the failure.
  std::filesystem::remove(dir.file(".zenk"));
  auto r = run(input(tasks));
  // Had the failed run stored the new signature as its baseline, this run would find nothing
  // changed and the conflict would be lost.
  EXPECT_EQ(kinds(r->conflicts), Paths{"T signature_changed function#f"});

  // An input without a workspace root fails at lstat instead of at mkdir, and the last result
  // survives that as well.
  SemanticAnalysisInput missing;
  auto scanFailed = runtime.analyze(Context::background(), missing);
  ASSERT_FALSE(scanFailed);
  EXPECT_EQ(scanFailed.error().text(), "lstat : no such file or directory");
  EXPECT_EQ(runtime.latestResult(), r);
}

// A run its context has ended fails with the context's error before it writes a
// report, and the next run still compares against the last whole one.
TEST_F(RuntimeTest, ARunPastItsDeadlineFailsAndWritesNothing) {
  dir.write("a.ts", "export function f(x) {}\n");
  auto tasks = std::vector<SemanticTaskSnapshot>{task("T", {"a.ts"})};
  auto first = run(input(tasks));
  const std::string report = dir.read(".zenk/cache/semantic/latest-report.json");
  dir.write("a.ts", "export function f(x, y) {}\n");
  // A timeout of zero has already run out when the analysis begins.
  auto late = runtime.analyze(Context::withTimeout(Context::background(), std::chrono::nanoseconds(0)), input(tasks));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the operation ran past its deadline");
  EXPECT_EQ(runtime.latestResult(), first);
  EXPECT_EQ(dir.read(".zenk/cache/semantic/latest-report.json"), report);
  // The same edit under a live context is still reported, which shows that the late run did not
  // move the baseline.
  auto r = run(input(tasks));
  EXPECT_EQ(kinds(r->conflicts), Paths{"T signature_changed function#f"});
}

TEST_F(RuntimeTest, PreflightAnswersOneTask) {
  dir.write("a.ts", "import { a } from './a'\n");
  SemanticPreflightParams p;
  p.workspaceRoot = dir.path();
  p.taskId = "T";
  p.tasks = std::vector<SemanticTaskSnapshot>{task("T", {"a.ts"})};
  // Preflight runs the analysis through the given runtime and picks out one task's part. The run
  // becomes the runtime's latest result, with the mode preflight.
  auto answer = semanticPreflight(Context::background(), runtime, p);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, "warning");
  EXPECT_EQ(answer->taskStatus.taskId, "T");
  ASSERT_EQ(answer->conflicts.size(), 1u);
  EXPECT_EQ(runtime.latestResult()->mode, "preflight");

  // A task that is not in the list is no error: the answer succeeds with a blank status and zero
  // counts, and its JSON has no conflicts member.
  p.taskId = "unknown";
  answer = semanticPreflight(Context::background(), runtime, p);
  ASSERT_TRUE(answer);
  auto text = json::toText(*answer);
  EXPECT_EQ(*text,
            "{\"taskStatus\":{\"taskId\":\"\",\"semanticStatus\":\"\",\"architectureStatus\":\"\","
            "\"semanticConflictCounts\":{\"informational\":0,\"warning\":0,\"breaking\":0,\"critical\":0},"
            "\"semanticLastAnalyzedAt\":0},\"status\":\"\"}");
}

// Once the scope holds a usable path, the file ranges are ignored. T then owns c.ts and not a.ts,
// so the cycle between a.ts and b.ts has no owner and gives no conflict. The blank scope entry
// adds nothing.
TEST_F(RuntimeTest, ScopeRangesWinOverFileRanges) {
  dir.write("a.ts", "import { b } from './b'\n");
  dir.write("b.ts", "import { a } from './a'\n");
  auto r = run(input({task("T", {"a.ts"}, {"c.ts", " "})}));
  EXPECT_TRUE(r->conflicts.empty());
}

}  // namespace
}  // namespace rerev::semantic
