#pragma once
// The managed workflow files of a workspace's .github/workflows folder: three kinds that
// the daemon renders from a small settings record, recognises by a marker line and
// reads back; every other workflow file of the folder is listed as external. Nothing
// is kept between calls.
#include <string>

#include "ci/ci_records.h"
#include "common/error.h"

namespace rerev::ci {

// The file text of a config. A kind outside the three renders with an empty marker
// line, the manual-dispatch job and step, and no kind-specific trigger.
std::string renderManagedWorkflowYAML(const ManagedWorkflowConfig& config);

// Writes the rendered config into <workspaceRoot>/.github/workflows and returns the
// file's path; "unknown workflow kind: <kind>" before anything is created.
Result<std::string> saveManagedWorkflowConfig(const std::string& workspaceRoot, const ManagedWorkflowConfig& config);

// The three managed kinds with their presence and settings, and the other workflow
// files; a missing or unlistable folder counts as empty, an unreadable file fails.
Result<WorkflowDashboardState> discoverWorkflowDashboardState(const std::string& workspaceRoot);

// Removes a workflow file of a .github/workflows folder; true when one was removed. A
// blank path, or nothing at the path, answers false; any other path is refused.
Result<bool> deleteWorkflowFile(const std::string& path);

// The settings read back from a file's text when it carries the kind's marker line.
std::optional<ManagedWorkflowConfig> parseManagedWorkflow(const std::string& kind, const std::string& text);

}  // namespace rerev::ci
