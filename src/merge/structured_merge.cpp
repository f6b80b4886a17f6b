#include "merge/structured_merge.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "db/json_value.h"
#include "merge/semver.h"
#include "merge/tree_codecs.h"

namespace rerev::merge {
namespace {

StructuredMergeError overlap(std::string message) {
  return StructuredMergeError{"source_of_truth_overlap", Error(std::move(message))};
}

StructuredMergeError decodeError(Error e) { return StructuredMergeError{"", std::move(e)}; }

std::expected<json::Value, StructuredMergeError> mergeOwned(json::Value&& base, json::Value&& ours,
                                                            json::Value&& theirs);

using Decoder = Result<json::Value> (*)(std::string_view);
using Encoder = Result<std::string> (*)(const json::Value&);

StructuredMergeResult resolveWith(Decoder decode, Encoder encode, std::string_view base, std::string_view ours,
                                  std::string_view theirs) {
  auto b = decode(base);
  if (!b) return std::unexpected(decodeError(b.error()));
  auto o = decode(ours);
  if (!o) return std::unexpected(decodeError(o.error()));
  auto t = decode(theirs);
  if (!t) return std::unexpected(decodeError(t.error()));
  auto merged = mergeOwned(std::move(*b), std::move(*o), std::move(*t));
  if (!merged) return std::unexpected(merged.error());
  auto text = encode(*merged);
  if (!text) return std::unexpected(decodeError(text.error()));
  return *text;
}

Result<json::Value> decodeJson(std::string_view text) { return json::parse(text); }
Result<std::string> encodeJson(const json::Value& v) {
  auto t = json::encodeIndent(v);
  if (t) t->push_back('\n');
  return t;
}


}  // namespace

namespace {

// The merge on values the caller gives up: the result is moved out of them, so no
// subtree is copied.
std::expected<json::Value, StructuredMergeError> mergeOwned(json::Value&& base, json::Value&& ours,
                                                            json::Value&& theirs) {
  if (ours == theirs) return std::move(ours);
  if (ours == base) return std::move(theirs);
  if (theirs == base) return std::move(ours);
  if (ours.is_object() && theirs.is_object()) {
    std::set<std::string> keys;
    if (base.is_object()) {
      for (auto it = base.begin(); it != base.end(); ++it) keys.insert(it.key());
    }
    for (auto it = ours.begin(); it != ours.end(); ++it) keys.insert(it.key());
    for (auto it = theirs.begin(); it != theirs.end(); ++it) keys.insert(it.key());
    json::Value out = json::Value::object();
    auto& outMap = out.get_ref<json::Value::object_t&>();
    auto& oursMap = ours.get_ref<json::Value::object_t&>();
    auto& theirsMap = theirs.get_ref<json::Value::object_t&>();
    json::Value::object_t emptyMap;
    auto& baseMap = base.is_object() ? base.get_ref<json::Value::object_t&>() : emptyMap;
    for (const auto& k : keys) {
      auto bo = baseMap.find(k);
      auto oi = oursMap.find(k);
      auto ti = theirsMap.find(k);
      bool inBase = bo != baseMap.end();
      bool inOurs = oi != oursMap.end();
      bool inTheirs = ti != theirsMap.end();
      if (!inOurs && !inTheirs) continue;
      if (!inOurs) {
        if (inBase && bo->second == ti->second) continue;
        if (inBase) return std::unexpected(overlap("Structured delete/edit conflict on key " + quote(k) + "."));
        outMap.emplace_hint(outMap.end(), k, std::move(ti->second));
        continue;
      }
      if (!inTheirs) {
        if (inBase && bo->second == oi->second) continue;
        if (inBase) return std::unexpected(overlap("Structured edit/delete conflict on key " + quote(k) + "."));
        outMap.emplace_hint(outMap.end(), k, std::move(oi->second));
        continue;
      }
      auto merged = mergeOwned(inBase ? std::move(bo->second) : json::Value(), std::move(oi->second),
                               std::move(ti->second));
      if (!merged) return merged;
      outMap.emplace_hint(outMap.end(), k, std::move(*merged));
    }
    return out;
  }
  if (ours.is_array() && theirs.is_array()) return std::move(theirs);
  if (ours.is_string() && theirs.is_string()) {
    const auto& a = ours.get_ref<const std::string&>();
    const auto& b = theirs.get_ref<const std::string&>();
    if (parseSemver(a) && parseSemver(b)) return compareSemver(a, b) >= 0 ? std::move(ours) : std::move(theirs);
  }
  return std::move(theirs);
}

}  // namespace

std::expected<json::Value, StructuredMergeError> deepThreeWayMerge(const json::Value& base, const json::Value& ours,
                                                                   const json::Value& theirs) {
  return mergeOwned(json::deepCopy(base), json::deepCopy(ours), json::deepCopy(theirs));
}

StructuredMergeResult resolveJsonLike(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveWith(&decodeJson, &encodeJson, base, ours, theirs);
}

StructuredMergeResult resolveYaml(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveWith(&decodeYaml, &encodeYaml, base, ours, theirs);
}

StructuredMergeResult resolveToml(std::string_view base, std::string_view ours, std::string_view theirs) {
  return resolveWith(&decodeToml, &encodeToml, base, ours, theirs);
}

std::string resolveGoSum(std::string_view ours, std::string_view theirs) {
  std::string all = std::string(ours) + "\n" + std::string(theirs);
  std::set<std::string> lines;
  for (const auto& l : split(all, "\n")) {
    std::string t = trimSpace(l);
    if (!t.empty()) lines.insert(std::move(t));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

StructuredMergeResult resolveStructuredMerge(const ResolvedZenkPathPolicy& policy, std::string_view base,
                                             std::string_view ours, std::string_view theirs) {
  const std::string& r = policy.resolver;
  if (r == "json_object" || r == "npm_package_lock_v3") return resolveJsonLike(base, ours, theirs);
  if (r == "yaml_object") return resolveYaml(base, ours, theirs);
  if (r == "toml_object") return resolveToml(base, ours, theirs);
  if (r == "go_sum_graph") return resolveGoSum(ours, theirs);
  if (r == "text" || r == "js_ast" || r == "ts_ast") return std::string(ours);
  if (r == "manual") return std::unexpected(overlap("Manual resolution required for this file classification."));
  return std::unexpected(StructuredMergeError{"resolver_unavailable", Error("Unsupported merge resolver: " + r)});
}

}  // namespace rerev::merge
