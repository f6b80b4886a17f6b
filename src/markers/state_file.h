#pragma once
// Reading and replacing the marker state files in the git directory.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::markers {

// The file's bytes, or nullopt when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& file);
// Creates the directory (0755) and replaces the file whole with `text`: mode 0644 for a
// new file, an existing file keeps its own.
Status writeStateFile(const std::string& file, std::string_view text);

}  // namespace rerev::markers
