/*
 * Describes what four explorer calls take, as plain structs whose `fields()` pairs a JSON name
 * with the member that holds its value. The string is the wire contract and the member pointer the
 * C++ side, so renaming a member leaves the protocol alone, while changing the string breaks
 * clients. A new member must also be listed in `fields()` to be known there.
 */
#pragma once
// Parameter records of the explorer's handlers: directory listings, path stats and the
// repository file filter.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

struct ListExplorerDirectoryParams {
  std::string workspaceRoot;
  std::string directoryPath;

  static constexpr auto fields() {
    using R = ListExplorerDirectoryParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("directoryPath", &R::directoryPath)};
  }
};

struct StatExplorerPathParams {
  std::string workspaceRoot;
  std::string nodePath;

  static constexpr auto fields() {
    using R = StatExplorerPathParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("nodePath", &R::nodePath)};
  }
};

// Same members as StatExplorerPathParams, yet a type of its own, so either call can gain a member
// without changing the other.
struct InvalidateExplorerPathParams {
  std::string workspaceRoot;
  std::string nodePath;

  static constexpr auto fields() {
    using R = InvalidateExplorerPathParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("nodePath", &R::nodePath)};
  }
};

struct FilterRepoFilePathsParams {
  std::string workspaceRoot;
  std::vector<std::string> relativePaths;

  static constexpr auto fields() {
    using R = FilterRepoFilePathsParams;
    using json::field;
    return json::Fields{field("workspaceRoot", &R::workspaceRoot),
                        field("relativePaths", &R::relativePaths)};
  }
};

}  // namespace rerev::rpc
