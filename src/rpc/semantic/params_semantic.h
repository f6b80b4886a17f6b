#pragma once
// Parameter records of the semantic handlers. The analysis records belong to the
// semantic library, which declares their members; the handlers decode straight into
// them.
#include <string>

#include "common/record.h"
#include "semantic/semantic_records.h"

namespace rerev::rpc {

using SemanticAnalysisInput = semantic::SemanticAnalysisInput;
using SemanticPreflightParams = semantic::SemanticPreflightParams;
using SemanticExportKnowledgeTreeParams = semantic::SemanticExportKnowledgeTreeParams;

struct GetKnowledgeNodeTipParams {
  std::string workspaceRoot;
  std::string nodePath;
  std::string nodeKind;

  static constexpr auto fields() {
    using R = GetKnowledgeNodeTipParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot), field("nodePath", &R::nodePath),
                        field("nodeKind", &R::nodeKind)};
  }
};

}  // namespace rerev::rpc
