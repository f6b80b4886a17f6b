#include "semantic/report_files.h"

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/text.h"
#include "semantic/semantic_helpers.h"

namespace rerev::semantic {

std::string semanticMarkdown(const SemanticAnalysisResult& result) {
  std::vector<std::string> lines = {"# Repository Knowledge Tree",
                                    "",
                                    "Status: " + result.status,
                                    "Architecture status: " + result.architectureStatus,
                                    "",
                                    "## Tasks"};
  for (const auto& [id, status] : result.taskStatuses) {
    lines.push_back(fmt::format("- {}: {} ({} breaking, {} critical)", id, status.semanticStatus,
                                status.semanticConflictCounts.breaking, status.semanticConflictCounts.critical));
  }
  return join(lines, "\n");
}

namespace {

struct ExportPaths {
  std::string treeDir, markdown, html, graph;
};

ExportPaths exportPaths(const std::string& workspaceRoot, const std::string& taskId) {
  ExportPaths p;
  p.treeDir = path::join({workspaceRoot, ".zenk", "knowledge-tree"});
  std::string stem = taskId.empty() ? std::string("repository-map") : "task-impact-" + taskId;
  p.markdown = path::join({p.treeDir, stem + ".md"});
  p.html = path::join({p.treeDir, stem + ".html"});
  p.graph = path::join({p.treeDir, "dependency-graph.json"});
  return p;
}

Status writeText(const std::string& file, std::string_view text) {
  return fs::writeFileAtomic(file, text, 0644, fs::Durability::kUnsynced);
}

// The Markdown and HTML summaries of an export.
Status writeSummaries(const ExportPaths& paths, const SemanticAnalysisResult& result) {
  std::string markdown = semanticMarkdown(result);
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zenk Knowledge Tree</title></head>"
                     "<body><pre>" + htmlEscape(markdown) + "</pre></body></html>";
  if (auto st = writeText(paths.markdown, markdown); !st) return st;
  return writeText(paths.html, html);
}

// Puts the graph back into the result on every way out.
struct GraphOut {
  SemanticAnalysisResult& result;
  SemanticGraphSnapshot graph;
  explicit GraphOut(SemanticAnalysisResult& r) : result(r), graph(std::move(r.graph)) { r.graph = {}; }
  ~GraphOut() { result.graph = std::move(graph); }
};

}  // namespace

namespace {

// Writes every report file; `graphText` and `reportText` are left holding the texts
// of the graph file and of the report.
Status persist(const std::string& workspaceRoot, const SemanticTaskList& tasks, SemanticAnalysisResult& result,
               GraphText& text, std::string& graphText, std::string& reportText) {
  std::string cacheDir = path::join({workspaceRoot, ".zenk", "cache", "semantic"});
  std::string treeDir = path::join({workspaceRoot, ".zenk", "knowledge-tree"});
  if (auto st = fs::mkdirAll(cacheDir, 0755); !st) return st;
  if (auto st = fs::mkdirAll(treeDir, 0755); !st) return st;
  if (auto st = semanticWriteJSON(path::join({cacheDir, "task-snapshots.json"}), tasks); !st) return st;

  {
    GraphOut out(result);
    auto head = json::toText(result, 2);
    if (!head) return fail(head.error());
    reportText = std::move(*head);
    // The graph is the report's last member: its empty stand-in gives way to the
    // graph's text, one level deeper.
    const std::string_view graphKey = "\"graph\": ";
    size_t at = reportText.rfind(graphKey);
    if (at == std::string::npos) return fail("semantic report: graph member missing");
    reportText.resize(at + graphKey.size());
    if (auto st = text.write(out.graph, graphText, reportText); !st) return st;
    reportText.append("\n}");
  }
  if (auto st = writeText(path::join({cacheDir, "latest-report.json"}), reportText); !st) return st;

  ExportPaths paths = exportPaths(workspaceRoot, "");
  if (auto st = writeSummaries(paths, result); !st) return st;
  return writeText(paths.graph, graphText);
}

}  // namespace

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                SemanticAnalysisResult& result) {
  GraphText text;
  std::string graphText, reportText;
  return persist(workspaceRoot, tasks, result, text, graphText, reportText);
}

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const std::shared_ptr<SemanticAnalysisResult>& result, GraphText& text) {
  std::string graphText, reportText;
  if (auto st = persist(workspaceRoot, tasks, *result, text, graphText, reportText); !st) return st;
  text.keep(std::shared_ptr<const SemanticGraphSnapshot>(result, &result->graph), std::move(graphText),
            std::move(reportText));
  return ok();
}

Result<SemanticExportResult> semanticExportKnowledgeTree(const std::string& workspaceRoot,
                                                         const SemanticAnalysisResult& result,
                                                         const std::string& taskId) {
  if (taskId.find('/') != std::string::npos || taskId.find('\\') != std::string::npos) {
    return fail(fmt::format("invalid task id {}: it must not contain a path separator", quote(taskId)));
  }
  ExportPaths paths = exportPaths(workspaceRoot, taskId);
  if (auto st = fs::mkdirAll(paths.treeDir, 0755); !st) return fail(st.error());
  if (auto st = writeSummaries(paths, result); !st) return fail(st.error());
  if (auto st = semanticWriteJSON(paths.graph, result.graph); !st) return fail(st.error());
  return SemanticExportResult{paths.markdown, paths.html, paths.graph};
}

}  // namespace rerev::semantic
