#pragma once
// Line identities: every line of a file at a commit gets a short identity derived from
// the file's identity, the commit, its position and its text; identities are located
// again in the current file through the diff hunks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "mapping/diff_hunk.h"

namespace rerev::mapping {

// Line number to identity; as JSON an object keyed by the decimal line numbers, in
// the byte order of those keys.
struct LineUuidTable {
  std::map<int64_t, std::string> byLine;
  bool empty() const { return byLine.empty(); }
};
void writeJson(json::Writer& w, const LineUuidTable& t);
Status readJson(const json::Value& v, LineUuidTable& out, json::DecodePath& p);

struct LineUuidMap {
  std::string fileUuid;   // the identity of the file that the caller chose
  std::string commitRef;  // the revision
  LineUuidTable lineUuids;
  int64_t lineCount = 0;  // 0 when the file does not exist at the commit

  static constexpr auto fields() {
    using R = LineUuidMap;
    return json::Fields{json::field("fileUuid", &R::fileUuid), json::field("commitRef", &R::commitRef),
                        json::field("lineUuids", &R::lineUuids), json::field("lineCount", &R::lineCount)};
  }
};

// The first 16 lowercase hex digits of SHA-256 over
// fileUuid ":" commitRef ":" lineNumber ":" lineText.
std::string computeLineUuid(std::string_view fileUuid, std::string_view commitRef, int64_t lineNumber,
                            std::string_view lineText);

// The map of the file's lines at the commit (line i from 1).
LineUuidMap buildLineUuidMap(const std::string& fileUuid, const std::string& commitRef,
                             const std::vector<std::string>& lines);

// Each requested identity that the map knows, mapped from its line to the current
// line through the hunks; unknown identities are left out. An absent map gives none.
std::map<std::string, int64_t> resolveLineUuidsToPositions(const LineUuidMap* map, const std::vector<DiffHunk>& hunks,
                                                           const std::vector<std::string>& uuids);

}  // namespace rerev::mapping
