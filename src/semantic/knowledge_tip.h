#pragma once
// The one-line hint for an explorer node: from the knowledge tree of the workspace's
// last analysis report when it knows the node, else a fixed text by node kind and file
// extension. Never fails; nothing is kept between calls.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace rerev::semantic {

struct KnowledgeNodeTip {
  std::string nodePath;
  std::string nodeKind;  // "folder" or "file"
  std::string tip;
  std::string source;    // "knowledge_tree" or "fallback"

  static constexpr auto fields() {
    using R = KnowledgeNodeTip;
    using json::field;
    return json::Fields{field("nodePath", &R::nodePath), field("nodeKind", &R::nodeKind), field("tip", &R::tip),
                        field("source", &R::source)};
  }
};

// A tree node as the tip reads it back from the report.
struct KnowledgeTreeNode {
  std::string kind;
  std::string title;
  std::string filePath;
  std::vector<std::string> taskIds;
  std::vector<std::string> impactedTaskIds;
  std::vector<KnowledgeTreeNode> children;

  static constexpr auto fields() {
    using R = KnowledgeTreeNode;
    using json::field;
    return json::Fields{field("kind", &R::kind),         field("title", &R::title),
                        field("filePath", &R::filePath), field("taskIds", &R::taskIds),
                        field("impactedTaskIds", &R::impactedTaskIds), field("children", &R::children)};
  }
};

KnowledgeNodeTip resolveKnowledgeNodeTip(const std::string& workspaceRoot, const std::string& nodePath,
                                         const std::string& nodeKind);
// The top-level nodes of the knowledge tree of the report at `reportPath` inside the
// workspace at `workspaceRoot` (a report that cannot be read is an error).
Result<std::vector<KnowledgeTreeNode>> loadKnowledgeTree(const std::string& workspaceRoot,
                                                         const std::string& reportPath);
std::string normalizeKnowledgePath(std::string_view p);
// The first piece of the normalised path that is not blank, or "".
std::string firstPathSegment(std::string_view p);
// The fixed hint for a normalised path of kind "folder" or "file".
std::string knowledgeTipFallback(const std::string& normalizedPath, const std::string& kind);

}  // namespace rerev::semantic
