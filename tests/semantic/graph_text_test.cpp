#include "semantic/graph_text.h"

#include <gtest/gtest.h>

#include "common/record.h"

namespace rerev::semantic {
namespace {

SemanticGraphNode node(std::string id, int64_t degree = 0, std::vector<std::string> taskIds = {}) {
  SemanticGraphNode n;
  n.id = id;
  n.kind = "module";
  n.label = id.substr(id.find(':') + 1);
  n.filePath = n.label;
  n.importDegree = degree;
  n.taskIds = std::move(taskIds);
  return n;
}

SemanticGraphEdge edge(const std::string& from, const std::string& to) {
  return SemanticGraphEdge{"imports:" + from + "->" + to, "module:" + from, "module:" + to, "imports"};
}

std::string deeper(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
  return out;
}

// Each graph of a sequence is written as the encoder writes it, on its own and one
// level deeper after the report's head, whatever the graph before it held.
TEST(GraphText, WritesWhatTheEncoderWritesWhateverWasKept) {
  SemanticGraphSnapshot a;
  a.nodes = {node("module:a.ts", 2), node("module:b.ts", 1), node("module:c.ts")};
  a.edges = {edge("a.ts", "b.ts"), edge("a.ts", "c.ts"), edge("b.ts", "c.ts")};
  a.generatedAt = 1700000000123;

  SemanticGraphSnapshot b = a;  // a node and an edge changed, one added first, one removed
  b.nodes[1].taskIds = {"T1"};
  b.nodes[1].parentId = "folder:(root)";
  b.nodes.insert(b.nodes.begin(), SemanticGraphNode{"folder:(root)", "folder", "(root)"});
  b.nodes.pop_back();
  b.edges[2].to = "module:d.ts";
  b.edges.push_back(edge("c.ts", "a\"<&>.ts"));
  b.generatedAt = 1700000000999;

  SemanticGraphSnapshot empty;
  SemanticGraphSnapshot c = b;
  c.edges.erase(c.edges.begin());

  GraphText text;
  const std::string head = "{\n  \"mode\": \"full\",\n  \"graph\": ";
  for (const auto* graph : {&a, &a, &b, &empty, &c, &a}) {
    std::string alone, nested = head;
    ASSERT_TRUE(text.write(*graph, alone, nested));
    auto want = json::toText(*graph, 2);
    ASSERT_TRUE(want);
    EXPECT_EQ(alone, *want);
    EXPECT_EQ(nested, head + deeper(*want));
    text.keep(std::make_shared<const SemanticGraphSnapshot>(*graph), std::move(alone), std::move(nested));
  }
}

}  // namespace
}  // namespace rerev::semantic
