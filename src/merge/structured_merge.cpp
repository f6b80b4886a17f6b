#include "merge/structured_merge.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "merge/semver.h"
#include "merge/tree_codecs.h"

namespace rerev::merge {
namespace {

StructuredMergeError overlap(std::string message) {
  return StructuredMergeError{"source_of_truth_overlap", Error(std::move(message))};
}

StructuredMergeError decodeError(Error e) { return StructuredMergeError{"", std::move(e)}; }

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
  auto merged = deepThreeWayMerge(*b, *o, *t);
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

const json::Value kNull;

}  // namespace

std::expected<json::Value, StructuredMergeError> deepThreeWayMerge(const json::Value& base, const json::Value& ours,
                                                                   const json::Value& theirs) {
  if (ours == theirs) return ours;
  if (ours == base) return theirs;
  if (theirs == base) return ours;
  if (ours.is_object() && theirs.is_object()) {
    std::set<std::string> keys;
    if (base.is_object()) {
      for (auto it = base.begin(); it != base.end(); ++it) keys.insert(it.key());
    }
    for (auto it = ours.begin(); it != ours.end(); ++it) keys.insert(it.key());
    for (auto it = theirs.begin(); it != theirs.end(); ++it) keys.insert(it.key());
    json::Value out = json::Value::object();
    for (const auto& k : keys) {
      auto bo = base.is_object() ? base.find(k) : base.end();
      bool inBase = base.is_object() && bo != base.end();
      auto oi = ours.find(k);
      auto ti = theirs.find(k);
      bool inOurs = oi != ours.end();
      bool inTheirs = ti != theirs.end();
      if (!inOurs && !inTheirs) continue;
      if (!inOurs) {
        if (inBase && *bo == *ti) continue;
        if (inBase) return std::unexpected(overlap("Structured delete/edit conflict on key " + quote(k) + "."));
        out[k] = *ti;
        continue;
      }
      if (!inTheirs) {
        if (inBase && *bo == *oi) continue;
        if (inBase) return std::unexpected(overlap("Structured edit/delete conflict on key " + quote(k) + "."));
        out[k] = *oi;
        continue;
      }
      auto merged = deepThreeWayMerge(inBase ? *bo : kNull, *oi, *ti);
      if (!merged) return merged;
      out[k] = std::move(*merged);
    }
    return out;
  }
  if (ours.is_array() && theirs.is_array()) return theirs;
  if (ours.is_string() && theirs.is_string()) {
    const auto& a = ours.get_ref<const std::string&>();
    const auto& b = theirs.get_ref<const std::string&>();
    if (parseSemver(a) && parseSemver(b)) return compareSemver(a, b) >= 0 ? ours : theirs;
  }
  return theirs;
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
