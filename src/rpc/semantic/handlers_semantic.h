#pragma once
// The semantic handlers: the six analysis methods and the knowledge tip. The analysis
// methods reach the process's one semantic runtime through the hub; none takes the
// call's deadline, so a run always finishes.
#include "rpc/core/handler.h"
#include "rpc/semantic/params_semantic.h"

namespace rerev::rpc {

HandlerResult handleSemanticAnalyze(const Call& call, const SemanticAnalysisInput& p);      // SemanticAnalysisResult
HandlerResult handleSemanticPreflight(const Call& call, const SemanticPreflightParams& p);  // SemanticPreflightResponse
HandlerResult handleSemanticStatus(const Call& call);         // the last result, or null
HandlerResult handleSemanticConflicts(const Call& call);      // the last result's conflicts, or []
HandlerResult handleSemanticKnowledgeTree(const Call& call);  // the last knowledge tree, or no value
HandlerResult handleSemanticExportKnowledgeTree(const Call& call, const SemanticExportKnowledgeTreeParams& p);  // SemanticExportResult, or no value
HandlerResult handleGetKnowledgeNodeTip(const Call& call, const GetKnowledgeNodeTipParams& p);  // KnowledgeNodeTip

}  // namespace rerev::rpc
