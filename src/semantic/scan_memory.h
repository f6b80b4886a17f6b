#pragma once
// What a scan of a workspace knows about its folders and files, handed on to the next
// scan of the same workspace. The folder listings answer the import resolver's "is
// this candidate a file?" without a status call per candidate, and while every listing
// is as before, a file whose text is unchanged resolves to what it resolved to before.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_ops.h"
#include "semantic/parse_cache.h"

namespace rerev::semantic {

// Looks texts up by view, without building a string per look-up.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The entries of the walked folders (cleaned folder path -> entry name -> the
// entry's own type, a link being kSymlink).
using FolderListings = TextMap<TextMap<fs::FileType>>;

struct ScanMemory {
  struct KnownFile {
    std::shared_ptr<const ParsedSource> parsed;
    std::shared_ptr<const std::vector<std::string>> imports;
  };
  std::string root;  // the cleaned workspace root the memory belongs to
  FolderListings listings;
  // By workspace path, only files whose imports were decided by the listings alone:
  // an answer that took a status call (a link, a folder outside the walk) may change
  // without any listing changing.
  std::unordered_map<std::string, KnownFile> files;
};

}  // namespace rerev::semantic
