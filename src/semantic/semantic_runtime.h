#pragma once
// The semantic runtime: one per process, owned by the hub. An analysis run scans a
// workspace's sources, compares the changed files' exports with what the previous run
// of the same workspace saw, finds import cycles and architecture breaks, rates each
// task, writes the report files and keeps the result for the read-only methods.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "semantic/background_release.h"
#include "semantic/graph_text.h"
#include "semantic/parse_cache.h"
#include "semantic/scan_memory.h"
#include "semantic/semantic_records.h"
#include "semantic/source_scan.h"

namespace rerev::semantic {

class SemanticRuntime {
 public:
  // How many workspaces keep their comparison state; the least recently analysed one
  // is forgotten first.
  static constexpr size_t kRememberedRoots = 16;

  // `maxScannedFiles`: the most source files one run's scan takes (kMaxScannedFiles);
  // a run past it answers for the first ones in path order and says where it stopped.
  explicit SemanticRuntime(MillisClock clock = systemMillisClock(), size_t maxScannedFiles = kMaxScannedFiles);
  SemanticRuntime(const SemanticRuntime&) = delete;
  SemanticRuntime& operator=(const SemanticRuntime&) = delete;

  // One whole run under `ctx`, looked at as the scan goes and between the run's steps:
  // a run it ends fails with its error. A failure (the context, the scan, a report file)
  // leaves the remembered state, the last result and the report files as they were.
  Result<std::shared_ptr<const SemanticAnalysisResult>> analyze(const Context& ctx, const SemanticAnalysisInput& input)
      EXCLUDES(mu_);
  // The result of the last successful run of any workspace, or null before the first.
  std::shared_ptr<const SemanticAnalysisResult> latestResult() const EXCLUDES(mu_);

 private:
  // What a run remembers of one workspace for the next run's comparison: each path
  // with the parse of its text (its content hash and its exports).
  struct RootState {
    std::map<std::string, std::shared_ptr<const ParsedSource>> files;
  };
  const RootState* findRoot(const std::string& root) const REQUIRES(mu_);
  void rememberRoot(const std::string& root, RootState state) REQUIRES(mu_);

  MillisClock clock_;
  size_t maxScannedFiles_;
  // Held for a whole run: the request thread is its one caller, so nothing waits on it.
  mutable Mutex mu_;
  std::list<std::pair<std::string, RootState>> roots_ GUARDED_BY(mu_);  // most recently analysed first
  std::shared_ptr<const SemanticAnalysisResult> lastResult_ GUARDED_BY(mu_);
  ParseCache parseCache_ GUARDED_BY(mu_);
  ScanMemory scanMemory_ GUARDED_BY(mu_);  // of the workspace scanned last
  GraphText graphText_ GUARDED_BY(mu_);    // of the graph last written
  // Declared last, so that it is stopped first, while what it may still release is
  // intact.
  BackgroundRelease release_;
};

// A full run on behalf of one task (mode "preflight"), answered with that task's status
// and conflicts.
Result<SemanticPreflightResponse> semanticPreflight(const Context& ctx, SemanticRuntime& runtime,
                                                    const SemanticPreflightParams& params);

// The scan bound a daemon's runs keep: ZENK_SEMANTIC_MAX_FILES when it holds a positive
// integer, else kMaxScannedFiles.
size_t scanFileLimitFromEnvironment();

}  // namespace rerev::semantic
