// Semantic analysis figures:
//  - a full analysis of a generated tree of 5,000 TypeScript files with 20 imports
//    each (time per run, reports written);
//  - a second run over the same tree after one file changed;
//  - the TypeScript sources of the rxjs npm package, and those of zod 4 (written as ES
//    modules that import "./x.js" for x.ts), against dependency-cruiser on the same
//    folder, side by side in one loop (the "ratio" counter is how many times faster
//    the analysis is). The packages are installed with npm into a temporary
//    folder, or taken from REREV_SEMANTIC_NPM_DIR when it names one that holds them.
//    The edges and cycles the two report are compared once and their differences
//    printed to standard error.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/json.h"
#include "common/subprocess.h"
#include "semantic/semantic_runtime.h"

namespace {

using rerev::semantic::SemanticAnalysisInput;
using rerev::semantic::SemanticRuntime;

// Times SemanticRuntime::analyze on two kinds of input, a synthetic import graph and real package
// sources. tree() and npmFolder() each prepare their folder on first use, before the timed loop,
// and hand the same static object to later callers; its destructor removes a temporary folder at
// exit. A generated file's text follows from its number, a variant and a seeded random generator,
// and inputFor() gives each benchmark the same analysis settings. Results leave as counters, plus
// set differences on standard error for the side-by-side runs. A failed analysis, install or tool
// run skips the benchmark with its message.
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
// Also the number of leaf files at the end of the tree: a file with no usable earlier file can
// still reach this many distinct targets from the leaves alone.
constexpr int kImportsPerFile = 20;

// File 1234 becomes "src/mod12/file034". There is no extension, because import specifiers are
// built from this name too; GeneratedTree::write adds ".ts".
std::string fileName(int i) { return fmt::format("src/mod{:02}/file{:03}", i / kFilesPerFolder, i % kFilesPerFolder); }

// The specifier from file `from` to file `to`, relative like a developer writes it.
std::string specifier(int from, int to) {
  // From file 1234, file 1201 shares folder 12 and gives "./file001", while file 250 gives
  // "../mod02/file050": substr(4) drops "src/", and one step up from a mod folder is src itself.
  std::string target = fileName(to);
  if (from / kFilesPerFolder == to / kFilesPerFolder) return "./" + target.substr(target.rfind('/') + 1);
  return "../" + target.substr(4);
}

// A source of about 60 lines: 20 relative imports in the forms developers write (named,
// type-only, re-export, require, dynamic), a package import, and a few exports.
std::string sourceText(int i, int variant, std::mt19937& rng) {
  // A set, so a target drawn twice counts once and the size checks below count distinct imports.
  // It iterates in ascending order, which decides the import form each target gets.
  std::set<int> targets;
  std::uniform_int_distribution<int> back(1, 400);
  // Every fiftieth file and its successor import each other: cycles of two.
  if (i % 50 == 0 && i + 1 < kFiles) targets.insert(i + 1);
  // The back edge of the pair: file 50 imports 51 and file 51 imports 50, which makes 100 such
  // cycles in 5,000 files.
  if (i % 50 == 1) targets.insert(i - 1);
  // Otherwise imports point at earlier files, as layered code does. The last files are
  // leaves that import packages only; the first files, with too few files before
  // them, import those leaves, so no cycle arises beyond the pairs.
  std::string s = "import { useState } from 'react';\n";
  // Files 4980 to 4999. Their target set stays empty, since none of them has a remainder of 0 or 1
  // by 50 and both loops below exclude them.
  if (i >= kFiles - kImportsPerFile) {
    for (int k = 0; k < kImportsPerFile; ++k) s += fmt::format("import {{ p{0} }} from 'pkg-{0}/lib';\n", k);
  }
  // The attempt limit ends the loop for files that can't find enough targets: files 0 to 49 have
  // no earlier block, so each of their draws is rejected.
  for (int attempt = 0; attempt < 2000 && i < kFiles - kImportsPerFile &&
                        static_cast<int>(targets.size()) < kImportsPerFile;
       ++attempt) {
    int t = i - back(rng);
    // Rejects numbers before the first file and the file's own block of 50. File 1234 draws from
    // 834 to 1233 and keeps 834 to 1199, so the pairs are the only imports inside a block.
    if (t >= 0 && t / 50 != i / 50) targets.insert(t);
  }
  // Fills what is missing from file 4980 upwards. File 0 already holds file 1 and takes 4980 to
  // 4998; file 2 holds nothing and takes all twenty, so the index never passes 4999.
  for (int leaf = kFiles - kImportsPerFile; i < kFiles - kImportsPerFile &&
                                            static_cast<int>(targets.size()) < kImportsPerFile;
       ++leaf) {
    targets.insert(leaf);
  }
  int n = 0;
  for (int t : targets) {
    std::string importPath = specifier(i, t);
    switch (n++ % 5) {
      case 0: s += fmt::format("import {{ f{0}, C{0} }} from '{1}';\n", t, importPath); break;
      case 1: s += fmt::format("import type {{ I{0} }} from \"{1}\";\n", t, importPath); break;
      case 2: s += fmt::format("export {{ v{0} }} from '{1}';\n", t, importPath); break;
      case 3: s += fmt::format("const m{0} = require('{1}');\n", t, importPath); break;
      default: s += fmt::format("import {{\n  f{0},\n  v{0},\n}} from '{1}';\n", t, importPath); break;
    }
  }
  s += fmt::format("\nexport interface I{} {{\n  id: string;\n  size: number;\n}}\n\n", i);
  s += fmt::format("export const v{}: number = {};\n\n", i, variant);
  // The variant alters the value of v and, when not 0, adds an optional parameter to f. Interface,
  // class and function body stay the same, so a rewrite changes an exported signature as well as a
  // constant.
  s += fmt::format("export function f{}(a: number, b: string{}) {{\n", i, variant == 0 ? "" : ", c?: boolean");
  s += "  const total = a + b.length;\n  for (let k = 0; k < total; k++) {\n    console.log(k);\n  }\n  return total;\n}\n\n";
  s += fmt::format("export class C{} {{\n  private value = 0;\n  bump() {{ this.value++; }}\n}}\n\n", i);
  // Leaves have no target to load. In other files the dynamic import names the lowest target
  // again, so it adds a form but no new edge: the tree has 4980 * 20 = 99,600 distinct relative
  // edges.
  if (!targets.empty()) {
    s += fmt::format("export async function load{}() {{\n  return import('{}');\n}}\n", i, specifier(i, *targets.begin()));
  }
  return s;
}

struct GeneratedTree {
  std::string root;
  GeneratedTree() {
    auto dir = rerev::fs::makeTempDir("rerev-bench-semantic-*");
    if (!dir) throw std::runtime_error(dir.error().text());
    root = *dir;
    // One generator runs through all files in order, so each file's imports depend on the draws
    // made for the files before it; changing the order or the number of draws changes the graph.
    std::mt19937 rng(7);
    for (int i = 0; i < kFiles; ++i) write(i, 0, rng);
  }
  ~GeneratedTree() { (void)rerev::fs::removeAllByPath(root); }
  void write(int i, int variant, std::mt19937& rng) const {
    std::string p = root + "/" + fileName(i) + ".ts";
    (void)rerev::fs::mkdirAllByPath(p.substr(0, p.rfind('/')), 0755);
    if (auto st = rerev::fs::writeFileByPath(p, sourceText(i, variant, rng), 0644); !st) throw std::runtime_error(st.error().text());
  }
};

const GeneratedTree& tree() {
  static GeneratedTree t;
  return t;
}

// The root passed here is the base for the paths in the report, so the generated tree passes the
// folder above src and the npm packages pass src itself.
SemanticAnalysisInput inputFor(const std::string& root) {
  SemanticAnalysisInput in;
  in.workspaceRoot = root;
  in.mode = "full";
  in.config.maxDependencyDepth = 2;
  return in;
}

void BM_FullAnalysis_5000Files(benchmark::State& state) {
  const auto& t = tree();
  int64_t edges = 0, cycles = 0;
  for (auto _ : state) {
    // Built inside the loop, so no iteration can reuse what an earlier runtime object held in
    // memory.
    SemanticRuntime runtime;
    auto r = runtime.analyze(rerev::Context::background(), inputFor(t.root));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // Reset in each iteration, so the counter shows the edges of one run and not a sum over all of
    // them.
    edges = 0;
    for (const auto& [p, imports] : (*r)->report.importGraph) edges += static_cast<int64_t>(imports.size());
    cycles = (*r)->summary.cycleCount;
  }
  state.counters["files"] = kFiles;
  state.counters["import_edges"] = static_cast<double>(edges);
  state.counters["cycles"] = static_cast<double>(cycles);
}
BENCHMARK(BM_FullAnalysis_5000Files)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_SecondRun_OneChangedFile(benchmark::State& state) {
  const auto& t = tree();
  // One runtime serves the whole loop. The untimed analysis that follows gives the first timed run
  // an earlier state to compare with.
  SemanticRuntime runtime;
  if (auto r = runtime.analyze(rerev::Context::background(), inputFor(t.root)); !r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  int variant = 0;
  int64_t conflicts = 0, changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Alternates between 1 and 0, so each rewrite within the loop differs from the one before;
    // writing the same text twice would leave nothing changed to measure.
    variant = 1 - variant;
    // A fresh generator with the same seed for each write gives both variants the same imports, so
    // successive rewrites differ only in what the variant controls.
    std::mt19937 rng(7);
    t.write(1234, variant, rng);
    state.ResumeTiming();
    auto r = runtime.analyze(rerev::Context::background(), inputFor(t.root));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    changed = (*r)->summary.changedFileCount;
    conflicts = (*r)->summary.conflictCount;
  }
  state.counters["changed_files"] = static_cast<double>(changed);
  state.counters["conflicts"] = static_cast<double>(conflicts);
}
BENCHMARK(BM_SecondRun_OneChangedFile)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// ---- rxjs against dependency-cruiser ----

struct NpmFolder {
  std::string dir;
  std::string error;
  // True only for a folder made here. A folder named by the environment is left in place at exit,
  // even when npm installed into it.
  bool owned = false;
  NpmFolder() {
    if (const char* given = std::getenv("REREV_SEMANTIC_NPM_DIR"); given != nullptr && *given != '\0') {
      dir = given;
    } else {
      auto made = rerev::fs::makeTempDir("rerev-bench-npm-*");
      if (!made) {
        error = made.error().text();
        return;
      }
      dir = *made;
      owned = true;
    }
    // All three must exist to skip the install: the dependency-cruiser command and the sources of
    // both packages.
    if (rerev::fs::stat(dir + "/node_modules/.bin/depcruise") && rerev::fs::stat(dir + "/node_modules/rxjs/src") &&
        rerev::fs::stat(dir + "/node_modules/zod/src")) {
      return;
    }
    // TypeScript 5 is the compiler dependency-cruiser reads .ts sources with.
    rerev::RunOptions opts;
    opts.dir = dir;
    auto r = rerev::runProcess(rerev::Context::background(),
                               {"npm", "install", "--no-audit", "--no-fund", "--silent", "rxjs@7", "zod@4",
                                "dependency-cruiser", "typescript@5"},
                               opts);
    // Kept as text instead of thrown: the object is static, so both package benchmarks see the
    // same failure and skip without a second install.
    if (!r) error = "npm install: " + r.error().text();
  }
  ~NpmFolder() {
    if (owned) (void)rerev::fs::removeAllByPath(dir);
  }
  std::string package(const std::string& name) const { return dir + "/node_modules/" + name; }
};

const NpmFolder& npmFolder() {
  static NpmFolder f;
  return f;
}

rerev::Result<rerev::json::Value> runDependencyCruiser(const NpmFolder& npm, const std::string& name) {
  rerev::RunOptions opts;
  // Running in the package folder with "src" as the argument makes the reported paths start with
  // "src/", the form compareOnce brings the analysis paths to.
  opts.dir = npm.package(name);
  // Dependencies as the TypeScript sources write them (type-only imports included), as
  // the analysis reads them, rather than those of the compiled JavaScript.
  auto r = rerev::runProcess(rerev::Context::background(),
                             {npm.dir + "/node_modules/.bin/depcruise", "--no-config", "--ts-pre-compilation-deps",
                              "--output-type", "json", "src"},
                             opts);
  if (!r) return std::unexpected(r.error());
  return rerev::json::parse(r->out);
}

using EdgeSet = std::set<std::pair<std::string, std::string>>;

void printSet(const char* title, const std::set<std::string>& items) {
  std::fprintf(stderr, "%s (%zu)\n", title, items.size());
  for (const auto& i : items) std::fprintf(stderr, "  %s\n", i.c_str());
}

// Prints the edges and cycle members that only one of the two reports.
void compareOnce(const std::string& name, const rerev::semantic::SemanticAnalysisResult& ours,
                 const rerev::json::Value& theirs) {
  EdgeSet ourEdges, theirEdges;
  std::set<std::string> ourCycleFiles, theirCycleFiles, ourFiles, theirFiles;
  for (const auto& [file, imports] : ours.report.importGraph) {
    // The analysis ran with src as its root, so its paths lack that folder; "internal/a.ts" has to
    // become "src/internal/a.ts" to match the other report.
    ourFiles.insert("src/" + file);
    for (const auto& i : imports) ourEdges.insert({"src/" + file, "src/" + i});
  }
  EdgeSet ourCycleEdges;
  for (const auto& cycle : ours.report.cycles) {
    for (size_t i = 0; i < cycle.size(); ++i) {
      ourCycleFiles.insert("src/" + cycle[i]);
      // The remainder closes the ring: a cycle listed as a, b, c gives a -> b, b -> c and c -> a.
      ourCycleEdges.insert({"src/" + cycle[i], "src/" + cycle[(i + 1) % cycle.size()]});
    }
  }
  std::set<std::string> circularOnNoCycle;
  size_t theirCycles = 0;
  for (const auto& m : theirs["modules"]) {
    std::string source = m["source"].get<std::string>();
    if (!source.starts_with("src/")) continue;
    theirFiles.insert(source);
    for (const auto& d : m["dependencies"]) {
      bool local = false;
      // A dependency can carry several type tags; one "local" among them is enough. Packages and
      // built-in modules lack it and stay out of the comparison.
      for (const auto& t : d["dependencyTypes"]) local |= t == "local";
      // value() falls back to false when the key is absent, whereas indexing this const value
      // requires the key to exist.
      if (!local || d.value("couldNotResolve", false)) continue;
      theirEdges.insert({source, d["resolved"].get<std::string>()});
      if (d.value("circular", false)) {
        // Counts marked edges, not cycles: two files importing each other add two here but are one
        // entry in the analysis's cycle list, so the two totals aren't directly comparable.
        ++theirCycles;
        theirCycleFiles.insert(source);
        if (!ourCycleEdges.contains({source, d["resolved"].get<std::string>()})) {
          circularOnNoCycle.insert(source + " -> " + d["resolved"].get<std::string>());
        }
        for (const auto& c : d["cycle"]) theirCycleFiles.insert(c["name"].get<std::string>());
      }
    }
  }
  std::set<std::string> onlyOurs, onlyTheirs, filesOnlyOurs, filesOnlyTheirs, cycleOnlyOurs, cycleOnlyTheirs;
  for (const auto& e : ourEdges) {
    if (!theirEdges.contains(e)) onlyOurs.insert(e.first + " -> " + e.second);
  }
  for (const auto& e : theirEdges) {
    if (!ourEdges.contains(e)) onlyTheirs.insert(e.first + " -> " + e.second);
  }
  for (const auto& f : ourFiles) if (!theirFiles.contains(f)) filesOnlyOurs.insert(f);
  for (const auto& f : theirFiles) if (!ourFiles.contains(f)) filesOnlyTheirs.insert(f);
  for (const auto& f : ourCycleFiles) if (!theirCycleFiles.contains(f)) cycleOnlyOurs.insert(f);
  for (const auto& f : theirCycleFiles) if (!ourCycleFiles.contains(f)) cycleOnlyTheirs.insert(f);
  // The edges in both come from subtraction: with 100 analysis edges of which 3 are missing from
  // the other report, 97 are shared.
  std::fprintf(stderr,
               "%s: analysis %zu files, %zu edges, %zu cycles over %zu files; dependency-cruiser %zu files, %zu edges, "
               "%zu circular edges over %zu files; %zu edges in both\n",
               name.c_str(), ourFiles.size(), ourEdges.size(), ours.report.cycles.size(), ourCycleFiles.size(), theirFiles.size(),
               theirEdges.size(), theirCycles, theirCycleFiles.size(), ourEdges.size() - onlyOurs.size());
  printSet("files only the analysis scans", filesOnlyOurs);
  printSet("files only dependency-cruiser reports", filesOnlyTheirs);
  printSet("edges only the analysis reports", onlyOurs);
  printSet("edges only dependency-cruiser reports", onlyTheirs);
  printSet("cycle members only the analysis reports", cycleOnlyOurs);
  printSet("cycle members only dependency-cruiser reports", cycleOnlyTheirs);
  printSet("circular edges dependency-cruiser marks that lie on no reported cycle", circularOnNoCycle);
}

void BM_Analysis_vs_DependencyCruiser(benchmark::State& state, const std::string& name) {
  const auto& npm = npmFolder();
  if (!npm.error.empty()) {
    state.SkipWithError(npm.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTotal{}, theirsTotal{};
  bool compared = false;
  for (auto _ : state) {
    // The two tools run in turn within each iteration, so a slow spell of the machine tends to
    // affect both. Constructing the runtime counts towards the analysis, destroying it towards
    // neither.
    auto t0 = Clock::now();
    SemanticRuntime runtime;
    auto ours = runtime.analyze(rerev::Context::background(), inputFor(npm.package(name) + "/src"));
    auto t1 = Clock::now();
    auto theirs = runDependencyCruiser(npm, name);
    auto t2 = Clock::now();
    if (!ours || !theirs) {
      state.SkipWithError((!ours ? ours.error() : theirs.error()).text().c_str());
      return;
    }
    oursTotal += t1 - t0;
    theirsTotal += t2 - t1;
    // Runs after both spans are closed, so the comparison and its printing stay out of the two
    // totals, though not out of the benchmark's own time.
    if (!compared) {
      compareOnce(name, **ours, *theirs);
      compared = true;
    }
  }
  // Means per iteration. With 2,000 ms for dependency-cruiser and 20 ms for the analysis the ratio
  // is 100.
  double n = static_cast<double>(state.iterations());
  double oursMs = std::chrono::duration<double, std::milli>(oursTotal).count() / n;
  double theirsMs = std::chrono::duration<double, std::milli>(theirsTotal).count() / n;
  state.counters["analysis_ms"] = oursMs;
  state.counters["depcruise_ms"] = theirsMs;
  state.counters["ratio"] = theirsMs / oursMs;
}
// Wall-clock time is needed because dependency-cruiser runs in a child process, whose CPU time
// isn't this process's own. The reported time covers both tools together; the counters separate
// them.
BENCHMARK_CAPTURE(BM_Analysis_vs_DependencyCruiser, Rxjs, std::string("rxjs"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Analysis_vs_DependencyCruiser, Zod, std::string("zod"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
