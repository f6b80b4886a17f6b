#include "markers/state_file.h"

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/path.h"

namespace rerev::markers {

Result<std::optional<std::string>> readStateFile(const std::string& file) {
  auto bytes = fs::readFile(file);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status writeStateFile(const std::string& file, std::string_view text) {
  if (auto st = fs::mkdirAll(path::dir(file), 0755); !st) return st;
  return fs::writeFileAtomic(file, text, 0644);
}

}  // namespace rerev::markers
