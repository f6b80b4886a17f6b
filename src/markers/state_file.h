#pragma once
// Reading and replacing the marker state files in the git directory. The git directory
// is git's to name; the folders below it are opened from a descriptor of it without
// following links, so a folder there swapped for a link keeps neither a write nor the
// removal of a killed writer's leftovers from landing elsewhere.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::markers {

// The bytes of gitDir/relativePath, or nullopt when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& gitDir, std::string_view relativePath);
// Creates the file's folders (0755) and replaces the file whole with `text`: mode 0644
// for a new file, an existing file keeps its own.
Status writeStateFile(const std::string& gitDir, std::string_view relativePath, std::string_view text);

}  // namespace rerev::markers
