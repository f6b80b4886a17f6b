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

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const SemanticAnalysisResult& result) {
  std::string cacheDir = path::join({workspaceRoot, ".zenk", "cache", "semantic"});
  std::string treeDir = path::join({workspaceRoot, ".zenk", "knowledge-tree"});
  if (auto st = fs::mkdirAll(cacheDir, 0755); !st) return st;
  if (auto st = fs::mkdirAll(treeDir, 0755); !st) return st;
  if (auto st = semanticWriteJSON(path::join({cacheDir, "task-snapshots.json"}), tasks); !st) return st;
  if (auto st = semanticWriteJSON(path::join({cacheDir, "latest-report.json"}), result); !st) return st;
  auto exported = semanticExportKnowledgeTree(workspaceRoot, result, "");
  if (!exported) return fail(exported.error());
  return ok();
}

Result<SemanticExportResult> semanticExportKnowledgeTree(const std::string& workspaceRoot,
                                                         const SemanticAnalysisResult& result,
                                                         const std::string& taskId) {
  if (taskId.find('/') != std::string::npos || taskId.find('\\') != std::string::npos) {
    return fail(fmt::format("invalid task id {}: it must not contain a path separator", quote(taskId)));
  }
  std::string treeDir = path::join({workspaceRoot, ".zenk", "knowledge-tree"});
  if (auto st = fs::mkdirAll(treeDir, 0755); !st) return fail(st.error());
  std::string stem = taskId.empty() ? std::string("repository-map") : "task-impact-" + taskId;
  SemanticExportResult out;
  out.markdownPath = path::join({treeDir, stem + ".md"});
  out.htmlPath = path::join({treeDir, stem + ".html"});
  out.graphPath = path::join({treeDir, "dependency-graph.json"});
  std::string markdown = semanticMarkdown(result);
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zenk Knowledge Tree</title></head>"
                     "<body><pre>" + htmlEscape(markdown) + "</pre></body></html>";
  if (auto st = fs::writeFileAtomic(out.markdownPath, markdown, 0644, fs::Durability::kUnsynced); !st) return fail(st.error());
  if (auto st = fs::writeFileAtomic(out.htmlPath, html, 0644, fs::Durability::kUnsynced); !st) return fail(st.error());
  if (auto st = semanticWriteJSON(out.graphPath, result.graph); !st) return fail(st.error());
  return out;
}

}  // namespace rerev::semantic
