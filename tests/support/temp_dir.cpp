#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rerev::testing {

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempDir::write(std::string_view relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / std::string(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::read(std::string_view relative) const {
  std::ifstream in(std::filesystem::path(path_) / std::string(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace rerev::testing
