#pragma once
// Parameter records of the CI handlers. The workflow settings and the run client's
// request records belong to the CI library, which declares their members; the
// handlers decode straight into them.
#include <string>
#include <tuple>

#include "ci/ci_records.h"
#include "common/record.h"

namespace rerev::rpc {

using ManagedWorkflowConfig = ci::ManagedWorkflowConfig;
using CIRequestContext = ci::CIRequestContext;
using CIRunReportPayload = ci::CIRunReportPayload;

struct CIDiscoverWorkflowsParams {
  std::string workspaceRoot;

  static constexpr auto fields() {
    using R = CIDiscoverWorkflowsParams;
    return std::tuple{json::field("workspaceRoot", &R::workspaceRoot)};
  }
};

struct CISaveWorkflowParams {
  std::string workspaceRoot;
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CISaveWorkflowParams;
    return std::tuple{json::field("workspaceRoot", &R::workspaceRoot), json::field("config", &R::config)};
  }
};

struct CIRenderWorkflowParams {
  ManagedWorkflowConfig config;

  static constexpr auto fields() {
    using R = CIRenderWorkflowParams;
    return std::tuple{json::field("config", &R::config)};
  }
};

struct CIDeleteWorkflowParams {
  std::string path;

  static constexpr auto fields() {
    using R = CIDeleteWorkflowParams;
    return std::tuple{json::field("path", &R::path)};
  }
};

}  // namespace rerev::rpc
