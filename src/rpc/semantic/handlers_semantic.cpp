/*
 * Answers the semantic calls by passing the decoded record to the semantic library and wrapping
 * what comes back. Analyze and preflight pass a failure on; status, conflicts, knowledge tree and
 * export start from the runtime's latest result, so they depend on state kept there. The node tip
 * uses neither.
 */
#include "rpc/semantic/handlers_semantic.h"

#include "semantic/knowledge_tip.h"
#include "semantic/report_files.h"
#include "semantic/semantic_runtime.h"

namespace rerev::rpc {

HandlerResult handleSemanticAnalyze(const Call& call, const SemanticAnalysisInput& p) {
  auto result = call.semanticRuntime().analyze(call.ctx, p);
  if (!result) return std::unexpected(std::move(result.error()));
  // The first dereference opens the result, the second the pointer-like value inside it.
  return reply(**result);
}

HandlerResult handleSemanticPreflight(const Call& call, const SemanticPreflightParams& p) {
  auto answer = semantic::semanticPreflight(call.ctx, call.semanticRuntime(), p);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reply(*answer);
}

HandlerResult handleSemanticStatus(const Call& call) {
  auto last = call.semanticRuntime().latestResult();
  if (!last) return nullResult();
  return reply(*last);
}

HandlerResult handleSemanticConflicts(const Call& call) {
  auto last = call.semanticRuntime().latestResult();
  // With no result yet the answer is still a list, given as raw JSON, so a caller can iterate
  // without a null check.
  if (!last) return Reply(json::RawJson{"[]"});
  return reply(last->conflicts);
}

HandlerResult handleSemanticKnowledgeTree(const Call& call) {
  auto last = call.semanticRuntime().latestResult();
  if (!last) return noValue();
  return reply(last->knowledgeTree);
}

HandlerResult handleSemanticExportKnowledgeTree(const Call& call, const SemanticExportKnowledgeTreeParams& p) {
  // The last result is the process's, whichever workspace it was made for.
  auto last = call.semanticRuntime().latestResult();
  if (!last) return noValue();
  auto exported = semantic::semanticExportKnowledgeTree(p.workspaceRoot, *last, p.taskId);
  if (!exported) return std::unexpected(std::move(exported.error()));
  return reply(*exported);
}

HandlerResult handleGetKnowledgeNodeTip(const Call&, const GetKnowledgeNodeTipParams& p) {
  return reply(semantic::resolveKnowledgeNodeTip(p.workspaceRoot, p.nodePath, p.nodeKind));
}

}  // namespace rerev::rpc
