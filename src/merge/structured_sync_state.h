#pragma once
// The fencing state of whole-file structured files: a pause flag, a revision, a fence
// token and the SHA-256 of the content last accepted as canonical. Every change of a
// state row appends one op to zenk_structured_sync_ops in the same transaction.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "merge/path_policy.h"

namespace rerev::merge {

struct StructuredSyncState {
  std::string filePath;
  std::string resolver;
  bool paused = false;
  int64_t revision = 0;
  std::string fenceToken;
  std::string canonicalHash;
  std::string holderClientId;
  std::string pendingDecision;

  static constexpr auto fields() {
    using R = StructuredSyncState;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),
                        field("resolver", &R::resolver),
                        field("paused", &R::paused),
                        field("revision", &R::revision),
                        field("fenceToken", &R::fenceToken),
                        field("canonicalHash", &R::canonicalHash),
                        field("holderClientId", &R::holderClientId, json::kOmitEmpty),
                        field("pendingDecision", &R::pendingDecision, json::kOmitEmpty)};
  }
};

// 64 lowercase hex digits of the SHA-256 of `content`.
std::string contentHash(std::string_view content);

// The stored state of a file; a file that is not whole-file structured answers only
// its path and resolver (without touching the database); a managed file never synced
// before is seeded with the hash of its content on disk.
Result<StructuredSyncState> getStructuredSyncState(const Context& ctx, PathPolicies& policies,
                                                   std::string_view workspaceRoot, std::string_view filePath);

// Sets the pause flag and the holder, with a new revision and fence token.
Result<StructuredSyncState> setStructuredSyncPause(const Context& ctx, PathPolicies& policies,
                                                   std::string_view workspaceRoot, std::string_view filePath,
                                                   bool paused, std::string_view holderClientId);

// Records `content` as the file's canonical content (seeding the row first when there
// is none).
Result<StructuredSyncState> updateStructuredSyncCanonical(const Context& ctx, std::string_view workspaceRoot,
                                                          std::string_view filePath, std::string_view content,
                                                          std::string_view holderClientId,
                                                          const ResolvedZenkPathPolicy& policy);

// The fence check: rejected when the file is paused, or when a canonical hash is known
// and `content` does not have it. A file without a row is seeded with `content`.
struct FenceCheck {
  bool rejected = false;
  StructuredSyncState state;
};
Result<FenceCheck> structuredSyncFenceRejected(const Context& ctx, std::string_view workspaceRoot,
                                               std::string_view filePath, std::string_view content,
                                               const ResolvedZenkPathPolicy& policy);
// The fence check against a revision that lacks the file: nothing is seeded (there is
// no content to take a canonical hash of). A stored state rejects when it is paused or
// knows a canonical hash, since no content can have it; without a stored state the
// answer is not rejected and the state is empty.
Result<FenceCheck> structuredSyncFenceRejectedWithoutContent(const Context& ctx, std::string_view workspaceRoot,
                                                             std::string_view filePath);

}  // namespace rerev::merge
