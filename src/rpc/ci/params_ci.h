#pragma once
// Parameter records of the CI handlers. The workflow settings and the run client's
// request records belong to the CI library, which declares their members; the
// handlers decode straight into them.
#include <string>

#include "ci/ci_records.h"
#include "common/record.h"

namespace rerev::rpc {

using ManagedWorkflowConfig = ci::ManagedWorkflowConfig;
using CiRequestContext = ci::CiRequestContext;
using CiRunReportPayload = ci::CiRunReportPayload;

struct CiDiscoverWorkflowsParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = CiDiscoverWorkflowsParams;
    return json::Fields{json::field("workspaceRoot", &R::workspaceRoot)};
  }
};

struct CiSaveWorkflowParams {
  std::string workspaceRoot;
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CiSaveWorkflowParams;
    return json::Fields{json::field("workspaceRoot", &R::workspaceRoot), json::field("config", &R::config)};
  }
};

struct CiRenderWorkflowParams {
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CiRenderWorkflowParams;
    return json::Fields{json::field("config", &R::config)};
  }
};

struct CiDeleteWorkflowParams {
  std::string path;

  static constexpr auto fields() {
    using R = CiDeleteWorkflowParams;
    return json::Fields{json::field("path", &R::path)};
  }
};

}  // namespace rerev::rpc
