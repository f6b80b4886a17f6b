#pragma once
// The editor's unsaved edits compiled once into one line mapping, for callers that move
// many lines through the same edits. It answers exactly what
// mapLineThroughDocumentMutations answers, in logarithmic time per line.
#include <cstdint>
#include <utility>
#include <vector>

#include "mapping/diff_hunk.h"

namespace rerev::mapping {

class DocumentMutationMap {
 public:
  DocumentMutationMap() = default;  // no edits: every line maps to itself
  explicit DocumentMutationMap(std::vector<DocumentLineMutation> mutations);

  int64_t mapLine(int64_t line) const;
  // Both ends mapped, smaller first.
  std::pair<int64_t, int64_t> mapRange(int64_t start, int64_t end) const;

 private:
  // From `start` on (up to the next piece), a line maps to line + value, or to value
  // itself for a constant piece. Each edit is monotone and made of such pieces, so
  // their composition is too.
  struct Piece {
    int64_t start = 1;
    bool constant = false;
    int64_t value = 0;
  };
  // Lines and edit values up to this bound compose without saturating; anything
  // beyond goes through the edits one by one.
  static constexpr int64_t kLimit = int64_t{1} << 40;

  std::vector<DocumentLineMutation> mutations_;
  std::vector<Piece> pieces_{Piece{}};
  std::vector<int64_t> starts_{1};  // the pieces' starts, for the search
  bool composed_ = true;
};

}  // namespace rerev::mapping
