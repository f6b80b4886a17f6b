#pragma once
// The health of one task branch, as the assessment of branches.h gives it. The task
// runtime keeps it per branch and it travels in JSON-RPC results.
#include <cstdint>
#include <string>

#include "common/record.h"

namespace rerev::git {

struct TaskBranchHealth {
  std::string branch;               // the branch assessed; empty when none was named
  std::string status;               // "valid", "quarantined", "invalid" (or "unknown", set by the task runtime)
  int64_t verifiedAt = 0;           // unix ms of the assessment
  int64_t quarantineExpiresAt = 0;  // never set by the git layer
  std::string reasonCode;           // "remote_missing" or "manual_quarantine"
  std::string reasonMessage;

  static constexpr auto fields() {
    using R = TaskBranchHealth;
    return json::Fields{
        json::field("branch", &R::branch),
        json::field("status", &R::status),
        json::field("verifiedAt", &R::verifiedAt, json::kOmitEmpty),
        json::field("quarantineExpiresAt", &R::quarantineExpiresAt, json::kOmitEmpty),
        json::field("reasonCode", &R::reasonCode, json::kOmitEmpty),
        json::field("reasonMessage", &R::reasonMessage, json::kOmitEmpty),
    };
  }
};

}  // namespace rerev::git
