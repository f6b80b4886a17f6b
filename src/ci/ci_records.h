#pragma once
// The records of the CI runtime: the settings of a managed workflow file, what
// discovery reports about the workflow folder, and the parameters of the CI run client.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/record.h"

namespace rerev::ci {

// The settings of one managed workflow file.
struct ManagedWorkflowConfig {
  std::string kind;  // "pr-main", "nightly-full" or "manual-dispatch"
  std::string workflowName;
  std::vector<std::string> runnerLabels;
  std::string pythonVersion;
  std::string nodeVersion;
  std::string goVersion;
  bool workflowDispatch = false;
  std::optional<bool> pullRequest;  // pr-main only; absent counts as true
  std::optional<bool> pushMain;     // pr-main only; absent counts as true
  std::string scheduleCron;         // nightly-full only
  std::string mainCommand;

  static constexpr auto fields() {
    using R = ManagedWorkflowConfig;
    using json::field;
    return json::Fields{field("kind", &R::kind),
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

// One managed kind as discovery sees it.
struct ManagedWorkflowSummary {
  std::string kind;
  std::string title;
  std::string relativePath;
  std::string absolutePath;
  std::string workflowName;
  std::string presence;  // "missing", "managed" or "external"
  bool managed = false;
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = ManagedWorkflowSummary;
    using json::field;
    return json::Fields{field("kind", &R::kind),          field("title", &R::title),
                        field("relativePath", &R::relativePath), field("absolutePath", &R::absolutePath),
                        field("workflowName", &R::workflowName), field("presence", &R::presence),
                        field("managed", &R::managed),    field("config", &R::config)};
  }
};

// A workflow file that is none of the managed ones.
struct ExternalWorkflowSummary {
  std::string relativePath;
  std::string absolutePath;
  std::string workflowName;  // empty when the file has no name line

  static constexpr auto fields() {
    using R = ExternalWorkflowSummary;
    using json::field;
    return json::Fields{field("relativePath", &R::relativePath), field("absolutePath", &R::absolutePath),
                        field("workflowName", &R::workflowName)};
  }
};

struct WorkflowDashboardState {
  std::vector<ManagedWorkflowSummary> managedWorkflows;  // the three kinds in table order
  std::vector<ExternalWorkflowSummary> externalWorkflows;

  static constexpr auto fields() {
    using R = WorkflowDashboardState;
    using json::field;
    return json::Fields{field("managedWorkflows", &R::managedWorkflows),
                        field("externalWorkflows", &R::externalWorkflows)};
  }
};

// Where a CI server is and which runs a call is about.
struct CiRequestContext {
  std::string serverBaseUrl;
  std::string accessToken;
  std::string owner;
  std::string repo;
  std::string branch;
  int64_t limit = 0;
  bool sync = false;
  std::string runId;

  static constexpr auto fields() {
    using R = CiRequestContext;
    using json::field;
    return json::Fields{field("serverBaseUrl", &R::serverBaseUrl),
                        field("accessToken", &R::accessToken),
                        field("owner", &R::owner),
                        field("repo", &R::repo),
                        field("branch", &R::branch, json::kOmitEmpty),
                        field("limit", &R::limit, json::kOmitEmpty),
                        field("sync", &R::sync, json::kOmitEmpty),
                        field("runId", &R::runId, json::kOmitEmpty)};
  }
};

// A run to report, and where its evidence and review comment go.
struct CiRunReportPayload {
  std::string serverBaseUrl;
  std::string accessToken;
  std::string taskServiceUrl;
  std::string owner;
  std::string repo;
  std::string workspaceRoot;  // accepted, not used
  std::string runId;
  std::string featureId;
  std::string taskId;
  std::string summary;
  bool createEvidence = false;
  bool createComment = false;
  // The run as the host knows it, an object (anything else fails the decode); its
  // members are read as texts.
  std::map<std::string, json::Value> run;

  static constexpr auto fields() {
    using R = CiRunReportPayload;
    using json::field;
    return json::Fields{field("serverBaseUrl", &R::serverBaseUrl),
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

}  // namespace rerev::ci
