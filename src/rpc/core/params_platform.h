/*
 * Declares the records that CI calls decode their params into. Each record lists its JSON names
 * and member pointers in a static fields() tuple, which the generic record code walks, so there is
 * no parsing code per type. A member missing from that tuple is never filled from a request, even
 * though it compiles. ManagedWorkflowConfig is nested in both the save and the render params, so a
 * change to it affects both calls.
 */
#pragma once
// Parameter records of the platform family whose areas have no handlers yet:
// agent-facing methods and CI.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// The settings of one managed CI workflow file.
struct ManagedWorkflowConfig {
  std::string kind;
  std::string workflowName;
  std::vector<std::string> runnerLabels;
  std::string pythonVersion;
  std::string nodeVersion;
  std::string goVersion;
  // A plain bool: a request without this member and one that sends false look the same to the
  // handler.
  bool workflowDispatch = false;
  // Optional, unlike workflowDispatch, so that an absent setting stays distinct from an explicit
  // false.
  std::optional<bool> pullRequest;
  std::optional<bool> pushMain;
  std::string scheduleCron;
  std::string mainCommand;

  static constexpr auto fields() {
    using R = ManagedWorkflowConfig;
    using json::field;
    // The tuple's order is the order of the members when the record is encoded, and the strings
    // are the wire names. Entries marked kOmitEmpty are left out of the encoded form when they
    // hold nothing.
    return std::tuple{field("kind", &R::kind),
                      field("workflowName", &R::workflowName),
                      field("runnerLabels", &R::runnerLabels),
                      field("pythonVersion", &R::pythonVersion),
                      field("nodeVersion", &R::nodeVersion),
                      field("goVersion", &R::goVersion, json::kOmitEmpty),
                      field("workflowDispatch", &R::workflowDispatch),
                      field("pullRequest", &R::pullRequest, json::kOmitEmpty),
                      field("pushMain", &R::pushMain, json::kOmitEmpty),
                      field("scheduleCron", &R::scheduleCron, json::kOmitEmpty),
                      field("mainCommand", &R::mainCommand)};
  }
};

struct CIDiscoverWorkflowsParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = CIDiscoverWorkflowsParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot)};
  }
};

struct CISaveWorkflowParams {
  std::string workspaceRoot;
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CISaveWorkflowParams;
    using json::field;
    return std::tuple{field("workspaceRoot", &R::workspaceRoot),
                      field("config", &R::config)};
  }
};

struct CIRenderWorkflowParams {
  // The configuration is the whole input here; no workspace root comes with it, in contrast to the
  // save call.
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CIRenderWorkflowParams;
    using json::field;
    return std::tuple{field("config", &R::config)};
  }
};

struct CIDeleteWorkflowParams {
  // No workspaceRoot accompanies the path, so these params give nothing to resolve a relative one
  // against.
  std::string path;

  static constexpr auto fields() {
    using R = CIDeleteWorkflowParams;
    using json::field;
    return std::tuple{field("path", &R::path)};
  }
};

// Where a CI server is and which runs a call is about.
struct CIRequestContext {
  std::string serverBaseUrl;
  // Sent inside the params, so the call's raw text contains the token as well as this record.
  std::string accessToken;
  std::string owner;
  std::string repo;
  std::string branch;
  // Zero also stands for an absent member, so the handler cannot tell the two apart.
  int64_t limit = 0;
  bool sync = false;
  std::string runId;

  static constexpr auto fields() {
    using R = CIRequestContext;
    using json::field;
    return std::tuple{field("serverBaseUrl", &R::serverBaseUrl),
                      field("accessToken", &R::accessToken),
                      field("owner", &R::owner),
                      field("repo", &R::repo),
                      field("branch", &R::branch, json::kOmitEmpty),
                      field("limit", &R::limit, json::kOmitEmpty),
                      field("sync", &R::sync, json::kOmitEmpty),
                      field("runId", &R::runId, json::kOmitEmpty)};
  }
};

// Repeats the server and repository members instead of nesting CIRequestContext, which keeps them
// at the top level of the JSON object. A change to one record does not carry over to the other.
struct CIRunReportPayload {
  std::string serverBaseUrl;
  std::string accessToken;
  std::string taskServiceUrl;
  std::string owner;
  std::string repo;
  std::string workspaceRoot;
  std::string runId;
  std::string featureId;
  std::string taskId;
  std::string summary;
  // Both flags start out false, so a payload that leaves them out has neither set.
  bool createEvidence = false;
  bool createComment = false;
  // Free JSON: its members are not checked against any record here, so a misspelt key inside it
  // causes no decoding error.
  FreeObject run;

  static constexpr auto fields() {
    using R = CIRunReportPayload;
    using json::field;
    return std::tuple{field("serverBaseUrl", &R::serverBaseUrl),
                      field("accessToken", &R::accessToken),
                      field("taskServiceUrl", &R::taskServiceUrl, json::kOmitEmpty),
                      field("owner", &R::owner),
                      field("repo", &R::repo),
                      field("workspaceRoot", &R::workspaceRoot, json::kOmitEmpty),
                      field("runId", &R::runId),
                      field("featureId", &R::featureId),
                      field("taskId", &R::taskId, json::kOmitEmpty),
                      field("summary", &R::summary, json::kOmitEmpty),
                      field("createEvidence", &R::createEvidence),
                      field("createComment", &R::createComment),
                      field("run", &R::run, json::kOmitEmpty)};
  }
};

}  // namespace rerev::rpc
