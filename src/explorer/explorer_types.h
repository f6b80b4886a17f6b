#pragma once
// The records of the editor's explorer view.
#include <string>

#include "common/record.h"

namespace rerev::explorer {

inline constexpr std::string_view kExplorerFolder = "folder";
inline constexpr std::string_view kExplorerFile = "file";

struct ExplorerDirectoryEntry {
  std::string name;  // the entry's file name
  std::string kind;  // "folder" or "file"

  bool operator==(const ExplorerDirectoryEntry&) const = default;
  static constexpr auto fields() {
    using R = ExplorerDirectoryEntry;
    return json::Fields{json::field("name", &R::name), json::field("kind", &R::kind)};
  }
};

struct ExplorerPathStat {
  std::string path;  // the normalised relative path asked for; "" for the root
  std::string kind;  // "folder" or "file"

  bool operator==(const ExplorerPathStat&) const = default;
  static constexpr auto fields() {
    using R = ExplorerPathStat;
    return json::Fields{json::field("path", &R::path), json::field("kind", &R::kind)};
  }
};

}  // namespace rerev::explorer
