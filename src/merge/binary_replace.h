#pragma once
// Replace decisions of files that cannot be merged line by line: one side replaces the
// file whole. A claim opens the decision ("pending", winner cleared); a resolution
// closes it with a winner ("resolved"). "ours" and "keep_local" choose the local side,
// every other winner the incoming one.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"

namespace rerev::merge {

struct BinaryReplaceDecision {
  std::string filePath;
  std::string decisionId;
  std::string status;
  std::string winner;
  std::string holderClientId;
  int64_t updatedAt = 0;

  static constexpr auto fields() {
    using R = BinaryReplaceDecision;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("decisionId", &R::decisionId),
                        field("status", &R::status),
                        field("winner", &R::winner, json::kOmitEmpty),
                        field("holderClientId", &R::holderClientId, json::kOmitEmpty),
                        field("updatedAt", &R::updatedAt)};
  }

  // The local side wins.
  bool oursWins() const { return winner == "ours" || winner == "keep_local"; }
};

// The stored decision, or a zero one (empty filePath) when there is none.
Result<BinaryReplaceDecision> getBinaryReplaceDecision(const Context& ctx, std::string_view workspaceRoot,
                                                       std::string_view filePath);

// Opens (or reopens, keeping its id) the file's decision as "pending". The answer
// carries the update time stored before the call.
Result<BinaryReplaceDecision> claimBinaryReplace(const Context& ctx, std::string_view workspaceRoot,
                                                 std::string_view filePath, std::string_view holderClientId);

// Resolves the file's decision with a winner; the id is the given one, else the stored
// one, else a new one.
Result<BinaryReplaceDecision> resolveBinaryReplaceDecision(const Context& ctx, std::string_view workspaceRoot,
                                                           std::string_view filePath, std::string_view decisionId,
                                                           std::string_view winner, std::string_view holderClientId);

}  // namespace rerev::merge
