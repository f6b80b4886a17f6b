/*
 * Resolves names against a test's own folder to write and read whole files, and lists matching
 * entries of the system temporary directory.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/file_ops.h"
#include "common/text.h"

namespace rerev::testing {

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempDir::write(std::string_view relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / std::string(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string TempDir::read(std::string_view relative) const {
  std::ifstream in(std::filesystem::path(path_) / std::string(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> tempEntries(std::string_view prefix) {
  std::vector<std::string> out;
  auto entries = fs::readDir(fs::tempDir());
  // An unreadable directory gives the same empty list as one without a match.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (hasPrefix(e.name, prefix)) out.push_back(e.name);
  }
  return out;
}

}  // namespace rerev::testing
