#pragma once
// Room keys: "author:repo:branch", the branch may hold further ":".
#include <string>
#include <string_view>

namespace rerev::db {

// "author:repo"; a key whose second field is empty gives "author:"; a key without
// ":" comes back unchanged.
std::string repoKeyFromRoom(std::string_view roomKey);
// The third field with any further ":" ("alice:api:feature:x" gives "feature:x");
// empty unless the key has at least three fields.
std::string sourceBranchFromRoom(std::string_view roomKey);

}  // namespace rerev::db
