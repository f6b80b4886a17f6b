/*
 * Works out from a workflow operation and its targets which checks a turn needs, and renders the
 * answer as JSON. deriveZenkRequirements normalizes the file list first, because its flags depend
 * on whether any usable file target remains, and then combines that with whether the operation
 * writes. The toValue methods turn the finished records into snake_case JSON. No call changes
 * state that another one sees.
 */
#include "agent/zenk_requirements.h"

#include <set>

#include <nlohmann/json.hpp>

#include "common/record_value.h"
#include "common/text.h"
#include "dif/loose.h"

namespace rerev::agent {
namespace {

// The integer at the first of the keys present in the object (null counts as present).
std::optional<int64_t> firstPresentInt(const json::Value& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (obj.contains(k)) return dif::intMap(obj, k);
  }
  return std::nullopt;
}

}  // namespace

json::Value ZenkExecutionRequirementTarget::toValue() const {
  json::Value v = json::Value::object();
  v["file_path"] = filePath;
  // A line that was not given is left out, while a given 0 is written, so readers can tell the two
  // apart.
  if (startLine) v["start_line"] = *startLine;
  if (endLine) v["end_line"] = *endLine;
  return v;
}

json::Value ZenkExecutionRequirements::toValue() const {
  json::Value targets = json::Value::array();
  for (const auto& t : requiredFileTargets) targets.push_back(t.toValue());
  json::Value v = json::Value::object();
  v["intent_context_required"] = intentContextRequired;
  v["coordination_summary_required"] = coordinationSummaryRequired;
  v["conflict_check_required"] = conflictCheckRequired;
  v["region_claim_required"] = regionClaimRequired;
  v["required_file_targets"] = std::move(targets);
  v["required_artifact_targets"] = json::deepCopy(requiredArtifactTargets);  // the request's, of any depth
  return v;
}

bool isWriteOperation(std::string_view operation) {
  static const std::set<std::string, std::less<>> kWrites = {
      "write",        "code_write",   "task_resume",    "task_review",   "task_verify",
      "task_execute", "task_publish", "implementation", "task_implement"};
  // Beyond the trimming, the match is exact and case-sensitive: "task_review" counts as a write,
  // "Write" does not.
  return kWrites.count(trimSpace(operation)) != 0;
}

std::vector<ZenkExecutionRequirementTarget> normalizeZenkFileTargets(const json::Value& files) {
  std::vector<ZenkExecutionRequirementTarget> out;
  if (!files.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& e : files) {
    ZenkExecutionRequirementTarget t;
    if (e.is_string()) {
      t.filePath = trimSpace(e.get<std::string>());
    } else if (e.is_object()) {
      t.filePath = dif::chooseNonEmpty(
          {dif::stringMap(e, "file_path"), dif::stringMap(e, "filePath"), dif::stringMap(e, "path")});
      t.startLine = firstPresentInt(e, {"start_line", "startLine"});
      t.endLine = firstPresentInt(e, {"end_line", "endLine"});
    } else {
      continue;
    }
    if (t.filePath.empty()) continue;
    // A missing line counts as 0 in the key. The text "a.cpp" and an object with that path and
    // start_line 0 both give "a.cpp:0:0", and the earlier one is kept.
    std::string key = t.filePath + ":" + std::to_string(t.startLine.value_or(0)) + ":" +
                      std::to_string(t.endLine.value_or(0));
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

ZenkExecutionRequirements deriveZenkRequirements(std::string_view operation, const json::Value& files,
                                                 const json::Value& artifactTargets) {
  ZenkExecutionRequirements r;
  r.requiredFileTargets = normalizeZenkFileTargets(files);
  // File targets are counted after normalizing, so a list of blank paths counts as none.
  bool hasTargets = !r.requiredFileTargets.empty() || (artifactTargets.is_array() && !artifactTargets.empty());
  bool writes = isWriteOperation(operation);
  r.intentContextRequired = r.coordinationSummaryRequired = writes || hasTargets;
  // Conflict checks and claims need a file to apply to. A "task_review" with only artifact targets
  // sets the two flags above but not these; a non-writing operation with a file does the same.
  r.conflictCheckRequired = r.regionClaimRequired = writes && !r.requiredFileTargets.empty();
  r.requiredArtifactTargets = dif::toMapSlice(artifactTargets);
  return r;
}

}  // namespace rerev::agent
