#pragma once
// A fresh directory under the system temporary directory, removed with its contents
// when the object goes away.
#include <string>

namespace rerev::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rerev-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to rel (parents created).
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace rerev::testing
