#pragma once
// JSON value rules of the policy file: single values of a JSON document taken from the
// base, ours or theirs side ("ours", "theirs", "semver_max"; any other word acts as
// "ours"). Numbers keep their exact value: integers are never rounded through doubles,
// and a number no double holds is written with its own digits.
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "merge/path_policy.h"

namespace rerev::merge {

struct ApplyZenkableValueRulesResult {
  bool changed = false;
  std::string content;
  std::vector<JsonValueRule> appliedRules;

  static constexpr auto fields() {
    using R = ApplyZenkableValueRulesResult;
    using json::field;
    return json::Fields{field("changed", &R::changed), field("content", &R::content),
                        field("appliedRules", &R::appliedRules)};
  }
};

// What one applied rule chose: the side whose value the file now holds at `pointer`
// ("ours", "theirs" or "base"; a value equal on several sides is ours', then theirs'),
// whether ours' and theirs' values at the pointer differ from the base's, and whether
// the file holds them.
struct ValueRuleChoice {
  std::string pointer;
  std::string strategy;
  std::string side;
  bool oursChanged = false;
  bool theirsChanged = false;
  bool oursHeld = false;
  bool theirsHeld = false;
  // The path of the pointer into the result, as a settled part names it (`deps[1]`).
  std::string place;
};

// Applies the rules whose path equals the normalised file path, in file order, to the
// current text. Unchanged (changed false, the current text, no rules) when there is no
// policy, no rule, the current text is not JSON, or no rule applied.
ApplyZenkableValueRulesResult applyZenkableValueRules(PathPolicies& policies, std::string_view workspaceRoot,
                                                      std::string_view filePath, std::string_view currentText,
                                                      std::string_view baseText, std::string_view oursText,
                                                      std::string_view theirsText,
                                                      std::vector<ValueRuleChoice>* choices = nullptr);

// The side's value a strategy picks; null when none.
const json::Value* pickRuleValue(std::string_view strategy, const json::Value* base, const json::Value* ours,
                                 const json::Value* theirs);

// A blank text, invalid JSON or the JSON null give no document.
std::optional<json::Value> parseJsonDocument(std::string_view text);

}  // namespace rerev::merge
