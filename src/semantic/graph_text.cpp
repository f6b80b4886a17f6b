#include "semantic/graph_text.h"

#include <charconv>
#include <utility>

#include "common/propagate.h"
#include "common/record.h"

namespace rerev::semantic {
namespace {

// `text` with every line after the first indented one level more.
void appendDeeper(std::string& out, std::string_view text) {
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    out.append(text.substr(0, nl + 1)).append("  ");
  }
  out.append(text);
}

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

template <class T>
Status GraphText::writeElements(const std::vector<T>& items, const std::vector<T>* before,
                                const std::vector<Span>& beforeSpans, std::vector<Span>& spans, std::string& alone,
                                std::string& nested) {
  spans.clear();
  spans.reserve(items.size());
  if (items.empty()) {
    alone.append("[]");
    nested.append("[]");
    return ok();
  }
  alone.push_back('[');
  nested.push_back('[');
  // Elements are sorted by id, as are those of the kept graph: one pass over both
  // finds each element's earlier form.
  size_t j = 0;
  const size_t beforeCount = before != nullptr && before->size() == beforeSpans.size() ? before->size() : 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const T& item = items[i];
    if (i > 0) {
      alone.push_back(',');
      nested.push_back(',');
    }
    alone.append("\n    ");
    nested.append("\n      ");
    while (j < beforeCount && (*before)[j].id < item.id) ++j;
    Span span{alone.size(), 0, nested.size(), 0};
    if (j < beforeCount && (*before)[j] == item) {
      const Span& was = beforeSpans[j];
      alone.append(keptAlone_, was.alone, was.aloneSize);
      nested.append(keptNested_, was.nested, was.nestedSize);
      ++j;
    } else {
      // Encoded where the graph file holds it: the second level of nesting.
      scratch_.clear();
      json::Writer w(scratch_, 2);
      w.beginArray();
      w.beginArray();
      const size_t start = scratch_.size();
      json::writeJson(w, item);
      if (w.failed()) return fail(w.failure());
      std::string_view text = std::string_view(scratch_).substr(start);
      text.remove_prefix(std::string_view("\n    ").size());
      alone.append(text);
      appendDeeper(nested, text);
    }
    span.aloneSize = alone.size() - span.alone;
    span.nestedSize = nested.size() - span.nested;
    spans.push_back(span);
  }
  alone.append("\n  ]");
  nested.append("\n    ]");
  return ok();
}

Status GraphText::write(const SemanticGraphSnapshot& graph, std::string& alone, std::string& nested) {
  // Room for texts the size of the kept ones and a little more, so that a graph of
  // tens of megabytes is not copied again each time its text outgrows the buffer.
  alone.reserve(alone.size() + keptAlone_.size() + keptAlone_.size() / 16);
  nested.reserve(nested.size() + keptNested_.size() + keptNested_.size() / 16);
  alone.append("{\n  \"nodes\": ");
  nested.append("{\n    \"nodes\": ");
  REREV_RETURN_IF_ERROR(writeElements(graph.nodes, kept_ ? &kept_->nodes : nullptr, keptNodes_, nodes_, alone, nested));
  alone.append(",\n  \"edges\": ");
  nested.append(",\n    \"edges\": ");
  REREV_RETURN_IF_ERROR(writeElements(graph.edges, kept_ ? &kept_->edges : nullptr, keptEdges_, edges_, alone, nested));
  alone.append(",\n  \"generatedAt\": ");
  nested.append(",\n    \"generatedAt\": ");
  appendInteger(alone, graph.generatedAt);
  appendInteger(nested, graph.generatedAt);
  alone.append("\n}");
  nested.append("\n  }");
  return ok();
}

void GraphText::keep(std::shared_ptr<const SemanticGraphSnapshot> graph, std::string alone, std::string nested) {
  kept_ = std::move(graph);
  spare_.clear();
  if (keptAlone_.capacity() > 0) spare_.push_back(std::exchange(keptAlone_, std::move(alone)));
  else keptAlone_ = std::move(alone);
  if (keptNested_.capacity() > 0) spare_.push_back(std::exchange(keptNested_, std::move(nested)));
  else keptNested_ = std::move(nested);
  keptNodes_ = std::move(nodes_);
  keptEdges_ = std::move(edges_);
  nodes_.clear();
  edges_.clear();
}

std::string GraphText::takeBuffer() {
  if (spare_.empty()) return {};
  std::string out = std::move(spare_.back());
  spare_.pop_back();
  out.clear();
  return out;
}

}  // namespace rerev::semantic
