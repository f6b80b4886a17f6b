/*
 * Collapses regions that share an identity into the most recently updated one and returns the
 * survivors in a fixed order. One pass files a copy of each non-null region in a map under its
 * encoded identity. The map's values are then moved into a vector and sorted on texts that were
 * taken while filing.
 */
#include "roomview/dedupe.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "roomview/loose_values.h"

namespace rerev::roomview {
namespace {

// updatedAt is left out, or two versions of one region with different times would not meet under
// the same key.
constexpr std::string_view kIdentityMembers[] = {"clientId",  "filePath",        "ranges",       "rangesWithTypes",
                                                 "content",   "symbol",          "sourceBranch", "taskId",
                                                 "subtaskId", "implementationId"};

// The canonical text of a value (keys ascending at every depth), "" when it cannot
// be encoded.
std::string canonicalText(const json::Value& v) {
  auto text = json::encode(v);
  return text ? *text : std::string();
}

std::string identityOf(const json::Value& region) {
  json::Value id = json::Value::object();
  for (auto key : kIdentityMembers) {
    // An absent member is written as null, so a region without taskId and one whose taskId is null
    // can share an identity.
    const json::Value* m = member(region, key);
    id[std::string(key)] = m ? *m : json::Value(nullptr);
  }
  return canonicalText(id);
}

struct Kept {
  json::Value region;
  std::string filePath;
  std::string clientId;
  std::string ranges;
};

}  // namespace

std::vector<json::Value> dedupeRegions(const std::vector<json::Value>& regions) {
  std::map<std::string, Kept> byIdentity;
  for (const auto& region : regions) {
    if (region.is_null()) continue;
    json::Value copy = copyMap(region);
    std::string identity = identityOf(copy);
    auto it = byIdentity.find(identity);
    // Only a strictly older region is skipped: with updatedAt 5, 7, 7, 6 the third one stays.
    if (it != byIdentity.end() &&
        floatValue(member(copy, "updatedAt")) < floatValue(member(it->second.region, "updatedAt"))) {
      continue;
    }
    // This points into copy, so the sort texts must be built before copy is moved into the record.
    const json::Value* ranges = member(copy, "ranges");
    Kept kept{json::Value(), stringValue(member(copy, "filePath")), stringValue(member(copy, "clientId")),
              canonicalText(ranges ? *ranges : json::Value(nullptr))};
    kept.region = std::move(copy);
    byIdentity.insert_or_assign(std::move(identity), std::move(kept));
  }

  std::vector<Kept> kept;
  kept.reserve(byIdentity.size());
  for (auto& [_, k] : byIdentity) kept.push_back(std::move(k));
  // Stable, so that regions equal in all three keys come out the same way every time.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.filePath != b.filePath) return a.filePath < b.filePath;
    if (a.clientId != b.clientId) return a.clientId < b.clientId;
    return a.ranges < b.ranges;
  });

  std::vector<json::Value> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.region));
  return out;
}

}  // namespace rerev::roomview
