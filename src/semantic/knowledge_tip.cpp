/*
 * Produces a one-line hint for a file or folder of the workspace. resolveKnowledgeNodeTip first
 * fills in a complete answer derived from the path alone, then asks for the latest semantic
 * report, flattens its knowledge tree and lets treeHint replace that answer if the tree has
 * something to say. Failure to read or decode the report therefore never reaches the caller; the
 * fallback simply stays. The requested path and the tree's file paths go through the same
 * normalization before they are compared. The tree is not kept between calls: each one loads it
 * anew.
 */
#include "semantic/knowledge_tip.h"

#include <fmt/format.h>

#include <deque>
#include <map>

#include "common/file_ops.h"
#include "common/workspace_file.h"
#include "common/json.h"
#include "common/record_stream.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"

namespace rerev::semantic {
namespace {

// Together with KnowledgeTreeReport it mirrors the nesting `knowledgeTree.tree` in the report, so
// the field names must match the keys there.
struct KnowledgeTreeSection {
  std::vector<KnowledgeTreeNode> tree;
  static constexpr auto fields() { return json::Fields{json::field("tree", &KnowledgeTreeSection::tree)}; }
};

struct KnowledgeTreeReport {
  KnowledgeTreeSection knowledgeTree;
  static constexpr auto fields() {
    return json::Fields{json::field("knowledgeTree", &KnowledgeTreeReport::knowledgeTree)};
  }
};

// Keys are lower case without the dot, so callers must pass the extension in that form. An
// unlisted extension gives "", which callers take as "no label".
std::string extensionLabel(const std::string& ext) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"md", "Documentation"},
      {"py", "Python module"},
      {"ts", "TypeScript source"},
      {"go", "Go source"},
      {"js", "JavaScript source"},
      {"tsx", "TypeScript React component"},
      {"jsx", "JavaScript React component"},
      {"yml", "YAML configuration"},
      {"yaml", "YAML configuration"},
      {"sql", "SQL schema or query"},
      {"json", "JSON configuration/data"}};
  auto it = kLabels.find(ext);
  return it == kLabels.end() ? std::string() : it->second;
}

// The knowledge tree's own hint for the node, or "" when the tree does not know it.
std::string treeHint(const std::vector<KnowledgeTreeNode>& flat, const std::string& p, bool folder) {
  // The first module with this path decides, even if a later node has the same path.
  if (!folder) {
    for (const auto& n : flat) {
      if (n.kind != "module" || normalizeKnowledgePath(n.filePath) != p) continue;
      if (n.taskIds.empty() && n.impactedTaskIds.empty()) {
        return "Knowledge tree: module mapped with no current task impact metadata.";
      }
      return fmt::format("Knowledge tree: {} owning task(s), {} impacted task(s).", n.taskIds.size(),
                         n.impactedTaskIds.size());
    }
    return "";
  }
  size_t count = 0;
  // The slash keeps siblings apart: for "src", "src/a.ts" counts but "src2/a.ts" does not. The
  // root has no prefix and counts every module with a non-empty path.
  const std::string prefix = p + "/";
  for (const auto& n : flat) {
    if (n.kind != "module") continue;
    std::string fp = normalizeKnowledgePath(n.filePath);
    if (p.empty() ? !fp.empty() : fp.starts_with(prefix)) ++count;
  }
  if (count > 0) {
    return p.empty() ? fmt::format("Knowledge tree: {} mapped module(s) in this repository.", count)
                     : fmt::format("Knowledge tree: {} mapped module(s) under this folder.", count);
  }
  // With no module beneath it, a folder borrows the zone of its first segment: "docs/old/x" looks
  // for a folder node titled "docs". The root has no segment and ends here.
  std::string segment = firstPathSegment(p);
  if (segment.empty()) return "";
  for (const auto& n : flat) {
    if (n.kind == "folder" && n.title == segment) {
      return fmt::format("Knowledge tree zone: {}. Expand for mapped files and task impacts.", segment);
    }
  }
  return "";
}

}  // namespace

std::string normalizeKnowledgePath(std::string_view p) { return normalizeZenkPath(p); }

std::string firstPathSegment(std::string_view p) {
  for (const auto& piece : split(normalizeKnowledgePath(p), "/")) {
    if (!isBlank(piece)) return piece;
  }
  return "";
}

std::string knowledgeTipFallback(const std::string& normalizedPath, const std::string& kind) {
  if (kind == "folder") {
    if (normalizedPath.empty()) return "Repository root. Expand folders to navigate project areas quickly.";
    std::string name = path::base(normalizedPath);
    if (name == ".") name = firstPathSegment(normalizedPath);
    return name + ": folder in the repository tree. Expand to inspect files and active edits.";
  }
  // "docs/README.MD" yields "md" and the documentation label. A trailing dot is no extension, and
  // a dot in a directory name leaves a slash in the text, which matches no label.
  auto dot = normalizedPath.rfind('.');
  if (dot != std::string::npos && dot + 1 < normalizedPath.size()) {
    std::string label = extensionLabel(toLower(normalizedPath.substr(dot + 1)));
    if (!label.empty()) return label + ". Review intent details for active work context before editing.";
  }
  return "Repository file. Review intent details for active work context before editing.";
}

Result<std::vector<KnowledgeTreeNode>> loadKnowledgeTree(const std::string& workspaceRoot,
                                                         const std::string& reportPath) {
  REREV_ASSIGN_OR_RETURN(auto text, fs::readWorkspaceFile(workspaceRoot, reportPath, fs::kWorkspaceStateReadLimit));
  KnowledgeTreeReport report;
  REREV_RETURN_IF_ERROR(json::decodeInto(text, report));
  // A member of a local is not moved implicitly on return; without the move the whole tree would
  // be copied.
  return std::move(report.knowledgeTree.tree);
}

KnowledgeNodeTip resolveKnowledgeNodeTip(const std::string& workspaceRoot, const std::string& nodePath,
                                         const std::string& nodeKind) {
  KnowledgeNodeTip tip;
  tip.nodePath = normalizeKnowledgePath(nodePath);
  // Anything but "folder", in whatever case, counts as a file, so later code can compare exactly.
  tip.nodeKind = equalFold(nodeKind, "folder") ? "folder" : "file";
  tip.tip = knowledgeTipFallback(tip.nodePath, tip.nodeKind);
  tip.source = "fallback";

  auto tree = loadKnowledgeTree(workspaceRoot,
                                path::join({workspaceRoot, ".zenk", "cache", "semantic", "latest-report.json"}));
  if (!tree || tree->empty()) return tip;
  // Breadth first: all folders, then all modules, then the task leaves.
  std::vector<KnowledgeTreeNode> flat;
  std::deque<KnowledgeTreeNode> queue(std::make_move_iterator(tree->begin()), std::make_move_iterator(tree->end()));
  while (!queue.empty()) {
    // The node is moved out before the pop destroys its slot, and its children join the queue's
    // end, which gives the level order.
    KnowledgeTreeNode n = std::move(queue.front());
    queue.pop_front();
    for (auto& child : n.children) queue.push_back(std::move(child));
    n.children.clear();
    flat.push_back(std::move(n));
  }
  std::string hint = treeHint(flat, tip.nodePath, tip.nodeKind == "folder");
  if (!hint.empty()) {
    tip.tip = std::move(hint);
    tip.source = "knowledge_tree";
  }
  return tip;
}

}  // namespace rerev::semantic
