/*
 * Rewrites chosen values of a merged JSON text from the base, ours or theirs text, as the policy's
 * rules for that path direct. applyZenkableValueRules looks up the rules, parses the four texts,
 * lets pickRuleValue choose a value for each rule and sets it in a copy of the current document,
 * which is then encoded anew. Picks come from the parsed sides, not from that copy, so an earlier
 * rule does not alter what a later one picks.
 */
#include "merge/value_rules.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "codecs/json_pointer.h"
#include "codecs/semver.h"
#include "merge/settled_parts.h"

namespace rerev::merge {
namespace {

ApplyZenkableValueRulesResult unchanged(std::string_view current) {
  return ApplyZenkableValueRulesResult{false, std::string(current), {}};
}

const json::Value* valueAt(const std::optional<json::Value>& doc, std::string_view pointer) {
  return doc ? codecs::getPointerValue(*doc, pointer) : nullptr;
}

const json::Value* oursRule(const json::Value* ours, const json::Value* theirs) { return ours ? ours : theirs; }

// Two absent values are equal and an absent one differs from a present one, so a value added or
// removed since the base shows as changed.
bool sameValue(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The pointer's path into `doc` as the merge names document places: keys joined by ".",
// array elements as "[i]".
std::string placeOf(const json::Value& doc, std::string_view pointer) {
  auto segments = codecs::pointerSegments(pointer);
  if (!segments) return std::string(pointer);
  std::vector<PathStep> steps;
  const json::Value* at = &doc;
  for (const std::string& seg : *segments) {
    PathStep step{seg};
    // Digits are an index only inside an array; under an object the key "1" stays a key. Fewer
    // than ten digits keeps std::stoul in range. The step spans one element: index 1 gives begin
    // 1, end 2.
    if (at != nullptr && at->is_array() && !seg.empty() && seg.find_first_not_of("0123456789") == std::string::npos &&
        seg.size() < 10) {
      step = PathStep{{}, std::stoul(seg), std::stoul(seg) + 1, true};
      at = step.begin < at->size() ? &(*at)[step.begin] : nullptr;
    } else {
      at = at != nullptr && at->is_object() && at->contains(seg) ? &(*at)[seg] : nullptr;
    }
    steps.push_back(step);
  }
  return documentPath(steps);
}

}  // namespace

std::optional<json::Value> parseJsonDocument(std::string_view text) {
  if (isBlank(text)) return std::nullopt;
  auto v = json::parseKeepingDigits(text);
  if (!v || v->is_null()) return std::nullopt;
  return std::move(*v);
}

const json::Value* pickRuleValue(std::string_view strategy, const json::Value* base, const json::Value* ours,
                                 const json::Value* theirs) {
  if (strategy == "theirs") return theirs ? theirs : ours;
  if (strategy == "semver_max") {
    const json::Value* best = nullptr;
    // Only a strictly greater version replaces the best, so a tie stays with ours, then theirs.
    // With ours "1.9.0", theirs "1.10.0" and base "1.8.0", theirs wins. Blank and non-text values
    // are passed over.
    for (const json::Value* side : {ours, theirs, base}) {
      if (side == nullptr || !side->is_string() || isBlank(side->get_ref<const std::string&>())) continue;
      if (best == nullptr ||
          codecs::compareSemver(side->get_ref<const std::string&>(), best->get_ref<const std::string&>()) > 0) {
        best = side;
      }
    }
    if (best != nullptr) return best;
  }
  return oursRule(ours, theirs);
}

ApplyZenkableValueRulesResult applyZenkableValueRules(PathPolicies& policies, std::string_view workspaceRoot,
                                                      std::string_view filePath, std::string_view currentText,
                                                      std::string_view baseText, std::string_view oursText,
                                                      std::string_view theirsText,
                                                      std::vector<ValueRuleChoice>* choices) {
  auto policy = policies.loadMergePolicy(workspaceRoot);
  if (!policy || policy->document.jsonValueRules.empty()) return unchanged(currentText);
  std::string path = normalizeZenkPath(filePath);
  std::vector<const JsonValueRule*> rules;
  for (const auto& r : policy->document.jsonValueRules) {
    if (normalizeZenkPath(r.path) == path) rules.push_back(&r);
  }
  if (rules.empty()) return unchanged(currentText);
  auto current = parseJsonDocument(currentText);
  if (!current) return unchanged(currentText);
  // A side that is blank or does not parse is no error here: it counts as having no value at any
  // pointer.
  auto base = parseJsonDocument(baseText);
  auto ours = parseJsonDocument(oursText);
  auto theirs = parseJsonDocument(theirsText);
  json::Value working = json::deepCopy(*current);
  std::vector<JsonValueRule> applied;
  std::vector<ValueRuleChoice> chosen;
  for (const JsonValueRule* r : rules) {
    const json::Value* b = valueAt(base, r->pointer);
    const json::Value* o = valueAt(ours, r->pointer);
    const json::Value* t = valueAt(theirs, r->pointer);
    const json::Value* picked = pickRuleValue(r->strategy, b, o, t);
    if (picked == nullptr) continue;
    if (!codecs::setPointerValue(working, r->pointer, *picked)) continue;
    applied.push_back(*r);
    std::string side = sameValue(picked, o) ? "ours" : sameValue(picked, t) ? "theirs" : "base";
    chosen.push_back(ValueRuleChoice{r->pointer, r->strategy, std::move(side), !sameValue(o, b), !sameValue(t, b),
                                     sameValue(picked, o), sameValue(picked, t), placeOf(working, r->pointer)});
  }
  if (applied.empty()) return unchanged(currentText);
  auto text = json::encodeIndent(working);
  if (!text) return unchanged(currentText);
  text->push_back('\n');
  // The whole text is compared, so a difference in layout or in the final newline counts as a
  // change even when the values are equal.
  bool changed = *text != currentText;
  // Filled only on success; after an early return the caller's vector keeps what it held.
  if (choices != nullptr) *choices = std::move(chosen);
  return ApplyZenkableValueRulesResult{changed, std::move(*text), std::move(applied)};
}

}  // namespace rerev::merge
