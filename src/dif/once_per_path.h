#pragma once
// The database files whose schema work has run in this process. A path is marked
// before the work runs and unmarked when it fails, so that the next opener retries.
#include <mutex>
#include <set>
#include <string>

namespace rerev::dif {

class OncePerPath {
 public:
  // True when the path was not marked and now is.
  bool mark(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.insert(path).second;
  }
  void unmark(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

}  // namespace rerev::dif
