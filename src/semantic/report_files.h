#pragma once
// The report files of the analysis: the task snapshots and the whole result under
// .zenk/cache/semantic, and the Markdown and HTML summaries and the dependency graph
// under .zenk/knowledge-tree.
#include <string>

#include "common/error.h"
#include "semantic/semantic_records.h"

namespace rerev::semantic {

// The short summary: status, architecture status and one line per task status.
std::string semanticMarkdown(const SemanticAnalysisResult& result);

// Everything a finished run writes; the first failure ends it (files already written
// stay).
Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const SemanticAnalysisResult& result);

// The summaries (under the repository-map names, or those of one task) and the graph.
// A task id holding a path separator is refused before anything is written.
Result<SemanticExportResult> semanticExportKnowledgeTree(const std::string& workspaceRoot,
                                                         const SemanticAnalysisResult& result,
                                                         const std::string& taskId);

}  // namespace rerev::semantic
