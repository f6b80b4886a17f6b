#pragma once
// What the stores look up about a database before they write to it, remembered for the
// span of one operation: which tables (and database functions) exist and which
// repository id a room resolves to.
// A persistence run that writes thousands of region updates asks each question once
// instead of before every statement. Only answers are kept: a failed probe and an empty
// repository id are asked again on the next call.
//
// A memo belongs to one operation and is dropped with it, so a table created or a
// repository registered meanwhile is seen by the next operation. Safe to share between
// threads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/mutex.h"

namespace rerev::stores {

class ProbeMemo {
 public:
  std::optional<bool> tableExists(std::string_view table) const;
  void rememberTable(std::string_view table, bool exists);

  // The repository id of (room key, repository id, task id), when one was remembered.
  std::optional<std::string> repoId(std::string_view roomKey, std::string_view repoId, std::string_view taskId) const;
  void rememberRepoId(std::string_view roomKey, std::string_view repoId, std::string_view taskId, std::string id);

 private:
  using RepoKey = std::tuple<std::string, std::string, std::string>;
  static RepoKey repoKey(std::string_view roomKey, std::string_view repoId, std::string_view taskId);

  mutable Mutex mu_;
  std::map<std::string, bool, std::less<>> tables_ GUARDED_BY(mu_);
  std::map<RepoKey, std::string> repoIds_ GUARDED_BY(mu_);
};

}  // namespace rerev::stores
