#include "merge/value_rules.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "codecs/json_pointer.h"
#include "codecs/semver.h"

namespace rerev::merge {
namespace {

ApplyZenkableValueRulesResult unchanged(std::string_view current) {
  return ApplyZenkableValueRulesResult{false, std::string(current), {}};
}

const json::Value* valueAt(const std::optional<json::Value>& doc, std::string_view pointer) {
  return doc ? codecs::getPointerValue(*doc, pointer) : nullptr;
}

const json::Value* oursRule(const json::Value* ours, const json::Value* theirs) { return ours ? ours : theirs; }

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
                                                      std::string_view theirsText) {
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
  auto base = parseJsonDocument(baseText);
  auto ours = parseJsonDocument(oursText);
  auto theirs = parseJsonDocument(theirsText);
  json::Value working = json::deepCopy(*current);
  std::vector<JsonValueRule> applied;
  for (const JsonValueRule* r : rules) {
    const json::Value* picked =
        pickRuleValue(r->strategy, valueAt(base, r->pointer), valueAt(ours, r->pointer), valueAt(theirs, r->pointer));
    if (picked == nullptr) continue;
    if (codecs::setPointerValue(working, r->pointer, *picked)) applied.push_back(*r);
  }
  if (applied.empty()) return unchanged(currentText);
  auto text = json::encodeIndent(working);
  if (!text) return unchanged(currentText);
  text->push_back('\n');
  bool changed = *text != currentText;
  return ApplyZenkableValueRulesResult{changed, std::move(*text), std::move(applied)};
}

}  // namespace rerev::merge
