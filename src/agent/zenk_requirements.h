#pragma once
// What a turn requires, derived by the daemon from its workflow operation and its file
// and artifact targets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/record_value.h"

namespace rerev::agent {

struct ZenkExecutionRequirementTarget {
  std::string filePath;
  std::optional<int64_t> startLine;
  std::optional<int64_t> endLine;

  json::Value toValue() const;  // file_path, start_line and end_line when present
};

struct ZenkExecutionRequirements {
  bool intentContextRequired = false;
  bool coordinationSummaryRequired = false;
  bool conflictCheckRequired = false;
  bool regionClaimRequired = false;
  std::vector<ZenkExecutionRequirementTarget> requiredFileTargets;
  json::Value requiredArtifactTargets = json::Value::array();

  json::Value toValue() const;
};

inline constexpr const char* kRequirementsSource = "daemon_derived";

// Whether the trimmed operation is one of the operations that write.
bool isWriteOperation(std::string_view operation);

// Texts and objects ("file_path"/"filePath"/"path", lines from the first present of
// "start_line"/"startLine" and "end_line"/"endLine") as targets, in order, the first
// of each path and line pair kept; anything else and blank paths are skipped.
std::vector<ZenkExecutionRequirementTarget> normalizeZenkFileTargets(const json::Value& files);

ZenkExecutionRequirements deriveZenkRequirements(std::string_view operation, const json::Value& files,
                                                 const json::Value& artifactTargets);

}  // namespace rerev::agent
