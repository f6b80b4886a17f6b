#pragma once
// A fresh directory under the system temporary directory, removed with its contents
// (permissions restored first) when the object goes away.
#include <string>
#include <string_view>
#include <vector>

namespace rerev::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "rerev-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string file(std::string_view relative) const;
  // Writes `content` to `relative` (parents created).
  void write(std::string_view relative, const std::string& content) const;
  std::string read(std::string_view relative) const;

 private:
  std::string path_;
};

// The names of the entries of the system temporary directory that begin with `prefix`,
// for tests that code cleans up the temporary files it made.
std::vector<std::string> tempEntries(std::string_view prefix);

}  // namespace rerev::testing
