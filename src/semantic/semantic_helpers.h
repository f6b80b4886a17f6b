#pragma once
// The small shared functions of the semantic analysis: workspace paths, sorted id and
// path lists, content hashes, export keys, zones, HTML escapes and the JSON report
// writer.
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/propagate.h"
#include "common/record.h"

namespace rerev::semantic {

// Trimmed, "\" made "/", then one leading "./", one leading "/" and one trailing "/"
// removed, each once.
std::string normalizeSemanticPath(std::string_view p);
// Each entry normalised, empty ones and repeats dropped, sorted in byte order; never
// absent. Used for task ids as well as for paths.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);
// Whether normalising `p` leaves it as it is (and not empty), told without a copy.
bool isNormalSemanticPath(std::string_view p);
std::vector<std::string> normalizeSemanticPaths(const std::vector<std::string>& items);
// SHA-1 of the text as 40 lower-case hex digits.
std::string semanticHash(std::string_view text);
// The part of an export key after its first "#" ("function#run" -> "run").
std::string semanticKeyName(std::string_view key);
// The first folder of a path, or "(root)" for a file at the top.
std::string semanticTopLevelFolder(std::string_view p);
// "&", "<" and ">" as entities, in one pass; quotes stay.
std::string htmlEscape(std::string_view text);

// Replaces a report file with `text`, mode 0644. The text goes to a temporary file
// renamed into place, so a link at the report's name is replaced, never written
// through; a failure is told as writing the file itself would tell it. Reports are
// rebuilt by every run, so they are not flushed to disk.
Status semanticWriteFile(const fs::FileTarget& file, std::string_view text);

// Writes `value` as JSON indented by two spaces, without a final line break, through
// semanticWriteFile.
template <class T>
Status semanticWriteJson(const fs::FileTarget& file, const T& value) {
  REREV_ASSIGN_OR_RETURN(auto text, json::toText(value, 2));
  return semanticWriteFile(file, text);
}

}  // namespace rerev::semantic
