#pragma once
// Realtime conflicts: two clients of a room found working on the same file at once.
// Times are unix seconds as floating-point numbers (millisecond precision).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/line_range.h"
#include "common/record.h"

namespace rerev::stores {

// What trackRealtimeConflict records, also the members of its parameters. Unset line
// lists are written as null; [] stays a list.
struct RealtimeConflictRecord {
  std::string repoId;
  std::string roomKey;
  std::string filePath;
  std::string clientId1;
  std::string clientId2;
  std::string githubUsername1;
  std::string githubUsername2;
  std::string identityKey1;
  std::string identityKey2;
  bool githubAuthenticated1 = false;
  bool githubAuthenticated2 = false;
  std::string authProvider1;
  std::string authProvider2;
  std::string authState1;
  std::string authState2;
  std::string symbol;
  std::optional<std::vector<LineRange>> lineRange1;
  std::optional<std::vector<LineRange>> lineRange2;

  static constexpr auto fields() {
    using R = RealtimeConflictRecord;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("repoId", &R::repoId, kOmitEmpty),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("clientId1", &R::clientId1),
                        field("clientId2", &R::clientId2),
                        field("githubUsername1", &R::githubUsername1, kOmitEmpty),
                        field("githubUsername2", &R::githubUsername2, kOmitEmpty),
                        field("identityKey1", &R::identityKey1, kOmitEmpty),
                        field("identityKey2", &R::identityKey2, kOmitEmpty),
                        field("githubAuthenticated1", &R::githubAuthenticated1, kOmitEmpty),
                        field("githubAuthenticated2", &R::githubAuthenticated2, kOmitEmpty),
                        field("authProvider1", &R::authProvider1, kOmitEmpty),
                        field("authProvider2", &R::authProvider2, kOmitEmpty),
                        field("authState1", &R::authState1, kOmitEmpty),
                        field("authState2", &R::authState2, kOmitEmpty),
                        field("symbol", &R::symbol, kOmitEmpty),
                        field("lineRange1", &R::lineRange1, kOmitEmpty),
                        field("lineRange2", &R::lineRange2, kOmitEmpty)};
  }
};

// One conflict as the store lists it. `id` is the SQLite row id, or on PostgreSQL the
// conflict's derived legacy id.
// Not the tracked record with an id beside it: the listing writes githubAuthenticated1/2
// even when false, and its line lists are never null.
struct RealtimeConflict {
  int64_t id = 0;
  std::string roomKey;
  std::string filePath;
  std::string clientId1;
  std::string clientId2;
  std::string githubUsername1;
  std::string githubUsername2;
  std::string identityKey1;
  std::string identityKey2;
  bool githubAuthenticated1 = false;
  bool githubAuthenticated2 = false;
  std::string authProvider1;
  std::string authProvider2;
  std::string authState1;
  std::string authState2;
  std::string symbol;
  std::vector<LineRange> lineRange1;
  std::vector<LineRange> lineRange2;
  double timestamp = 0;
  bool resolved = false;
  std::optional<double> resolvedAt;

  static constexpr auto fields() {
    using R = RealtimeConflict;
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &R::id),
                        field("roomKey", &R::roomKey),
                        field("filePath", &R::filePath),
                        field("clientId1", &R::clientId1),
                        field("clientId2", &R::clientId2),
                        field("githubUsername1", &R::githubUsername1, kOmitEmpty),
                        field("githubUsername2", &R::githubUsername2, kOmitEmpty),
                        field("identityKey1", &R::identityKey1, kOmitEmpty),
                        field("identityKey2", &R::identityKey2, kOmitEmpty),
                        field("githubAuthenticated1", &R::githubAuthenticated1),
                        field("githubAuthenticated2", &R::githubAuthenticated2),
                        field("authProvider1", &R::authProvider1, kOmitEmpty),
                        field("authProvider2", &R::authProvider2, kOmitEmpty),
                        field("authState1", &R::authState1, kOmitEmpty),
                        field("authState2", &R::authState2, kOmitEmpty),
                        field("symbol", &R::symbol, kOmitEmpty),
                        field("lineRange1", &R::lineRange1, kOmitEmpty),
                        field("lineRange2", &R::lineRange2, kOmitEmpty),
                        field("timestamp", &R::timestamp),
                        field("resolved", &R::resolved),
                        field("resolvedAt", &R::resolvedAt, kOmitEmpty)};
  }
};

}  // namespace rerev::stores
