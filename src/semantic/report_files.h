#pragma once
// The report files of the analysis: the task snapshots and the whole result under
// .zenk/cache/semantic, and the Markdown and HTML summaries and the dependency graph
// under .zenk/knowledge-tree.
#include <memory>
#include <string>

#include "common/error.h"
#include "semantic/graph_text.h"
#include "semantic/semantic_records.h"

namespace rerev::semantic {

// The short summary: status, architecture status and one line per task status.
std::string semanticMarkdown(const SemanticAnalysisResult& result);

// Everything a finished run writes, in this order: the task snapshots, the report, the
// Markdown and HTML summaries, the graph file. The first failure ends it; the files
// before it stay written and the files after it keep what they held. The graph, the bulk of both the report and the graph file, is encoded once:
// it is taken out of `result` while the rest is encoded and is back when this returns.
Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                SemanticAnalysisResult& result);
// The same, reusing the texts of graph elements that `text` kept from the previous
// graph it wrote; once every file is written, `text` keeps this graph's texts.
Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const std::shared_ptr<SemanticAnalysisResult>& result, GraphText& text);

// The report's text up to and including its "graph" key, of a result whose graph is
// still empty: the graph's text, written by GraphText, follows it.
Result<std::string> semanticReportHead(const SemanticAnalysisResult& result);
// The same as the one above, with the report's head made beforehand (while the graph
// was being built).
Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const std::shared_ptr<SemanticAnalysisResult>& result, GraphText& text,
                                std::string reportHead);

// The summaries (under the repository-map names, or those of one task) and the graph.
// A task id holding a path separator is refused before anything is written.
Result<SemanticExportResult> semanticExportKnowledgeTree(const std::string& workspaceRoot,
                                                         const SemanticAnalysisResult& result,
                                                         const std::string& taskId);

}  // namespace rerev::semantic
