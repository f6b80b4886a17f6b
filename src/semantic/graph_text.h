#pragma once
// The JSON text of the dependency graph, twice: as the graph file holds it (two-space
// indentation) and as the report holds it, one level deeper, as its last member. Of a
// graph of a whole workspace, a run after a small change alters few nodes and edges:
// an element equal to one of the graph texts were last kept for reuses that element's
// texts instead of being encoded again.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "semantic/semantic_records.h"

namespace rerev::semantic {

class GraphText {
 public:
  // The graph's own text, and `nested` extended by the graph's text one level deeper
  // (`nested` holds the report up to and including its "graph" key).
  Status write(const SemanticGraphSnapshot& graph, std::string& alone, std::string& nested);
  // Keeps the texts of the last write for the next one; `graph` is the graph that was
  // written, held as it is until a later keep replaces it.
  void keep(std::shared_ptr<const SemanticGraphSnapshot> graph, std::string alone, std::string nested);
  // An empty string holding the memory of texts kept before the last keep, if any:
  // tens of megabytes for a large workspace, which are cheaper kept than given back and
  // faulted in again by the next write.
  std::string takeBuffer();

 private:
  struct Span {
    size_t alone = 0, aloneSize = 0;
    size_t nested = 0, nestedSize = 0;
  };
  template <class T>
  Status writeElements(const std::vector<T>& items, const std::vector<T>* before, const std::vector<Span>& beforeSpans,
                       std::vector<Span>& spans, std::string& alone, std::string& nested);

  std::shared_ptr<const SemanticGraphSnapshot> kept_;
  std::string keptAlone_, keptNested_;
  std::vector<Span> keptNodes_, keptEdges_;
  // The spans of the last write, kept with its texts.
  std::vector<Span> nodes_, edges_;
  std::string scratch_;
  std::vector<std::string> spare_;
};

}  // namespace rerev::semantic
