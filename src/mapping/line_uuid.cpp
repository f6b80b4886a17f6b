/*
 * Derives a short hash for each line of a file at a commit and later finds those lines again in
 * the current file. buildLineUuidMap numbers the lines and hashes each through computeLineUuid;
 * resolveLineUuidsToPositions inverts that table and sends the stored line numbers through a
 * CompiledHunkMapper. The JSON functions carry the table with its line numbers as text keys.
 */
#include "mapping/line_uuid.h"

#include <algorithm>
#include <unordered_map>

#include "common/digest.h"
#include "common/propagate.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "mapping/hunk_mapper.h"

namespace rerev::mapping {

void writeJson(json::Writer& w, const LineUuidTable& t) {
  // Keys are written in the byte order of their decimal texts ("10" before "2").
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(t.byLine.size());
  for (const auto& [line, uuid] : t.byLine) keyed.emplace_back(formatInt(line), &uuid);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.beginObject();
  for (const auto& [key, uuid] : keyed) {
    w.key(key);
    w.string(*uuid);
  }
  w.endObject();
}

// Null counts as success and leaves out as it was. Entries are added to what out already holds,
// and those read before a failure stay in it.
Status readJson(const json::Value& v, LineUuidTable& out, json::DecodePath& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::typeError(v, "object", p));
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto line = parseInt(it.key());
    if (!line) return std::unexpected(json::typeError(json::Value(it.key()), "int64", p));
    std::string uuid;
    REREV_RETURN_IF_ERROR(json::fromValue(it.value(), uuid, p));
    out.byLine[*line] = std::move(uuid);
  }
  return {};
}

std::string computeLineUuid(std::string_view fileUuid, std::string_view commitRef, int64_t lineNumber,
                            std::string_view lineText) {
  std::string data;
  // The 24 covers three colons and up to 20 characters of line number.
  data.reserve(fileUuid.size() + commitRef.size() + lineText.size() + 24);
  data.append(fileUuid).append(":").append(commitRef).append(":").append(formatInt(lineNumber)).append(":");
  data.append(lineText);
  return sha256Hex(data).substr(0, 16);
}

LineUuidMap buildLineUuidMap(const std::string& fileUuid, const std::string& commitRef,
                             const std::vector<std::string>& lines) {
  LineUuidMap map;
  map.fileUuid = fileUuid;
  map.commitRef = commitRef;
  map.lineCount = static_cast<int64_t>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    int64_t n = static_cast<int64_t>(i) + 1;
    // Line numbers ascend, so the end is always the right hint and each insertion takes constant
    // time.
    map.lineUuids.byLine.emplace_hint(map.lineUuids.byLine.end(), n, computeLineUuid(fileUuid, commitRef, n, lines[i]));
  }
  return map;
}

std::map<std::string, int64_t> resolveLineUuidsToPositions(const LineUuidMap* map, const std::vector<DiffHunk>& hunks,
                                                           const std::vector<std::string>& uuids) {
  std::map<std::string, int64_t> out;
  if (map == nullptr) return out;
  // Inverting keeps, for an identity on several lines, the last line iterated.
  std::unordered_map<std::string, int64_t> lineOf;
  lineOf.reserve(map->lineUuids.byLine.size());
  for (const auto& [line, uuid] : map->lineUuids.byLine) lineOf[uuid] = line;
  // Compiled once, so the sorting of hunks is not repeated for each identity.
  CompiledHunkMapper mapper(hunks);
  for (const std::string& uuid : uuids) {
    auto it = lineOf.find(uuid);
    if (it != lineOf.end()) out[uuid] = mapper.mapBaselineLine(it->second);
  }
  return out;
}

}  // namespace rerev::mapping
