#pragma once
// Which other members' markers are drawn at one line of the editor, so that it can
// offer to preview them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "markers/marker_services.h"
#include "markers/remote_projection.h"

namespace rerev::markers {

struct MarkerActionAtLine {
  std::string filePath;  // the requested path, normalizeZenkPath form
  std::string clientId;  // trimmed
  int64_t baselineStart = 0;  // source lines, not display lines
  int64_t baselineEnd = 0;
  std::string changeType;  // the marker's change kind
  bool previewAvailable = true;

  friend bool operator==(const MarkerActionAtLine&, const MarkerActionAtLine&) = default;

  static constexpr auto fields() {
    using R = MarkerActionAtLine;
    using json::field;
    return json::Fields{field("filePath", &R::filePath),           field("clientId", &R::clientId),
                        field("baselineStart", &R::baselineStart), field("baselineEnd", &R::baselineEnd),
                        field("changeType", &R::changeType),       field("previewAvailable", &R::previewAvailable)};
  }
};

// The renderable, not yet materialised markers of the file that cover `line`, in the
// projection's order. The file is matched in normalizeZenkPath form on both sides, so
// "./src/a.ts" and "src/a.ts" name the same markers. Without mappers: none. Fails as
// the projection does, when `ctx` ends during it.
Result<std::vector<MarkerActionAtLine>> getMarkerActionsAtLine(const Context& ctx, const MarkerServices& svc,
                                                               const std::string& filePath, int64_t line,
                                                               RemoteProjectionRequest request);

}  // namespace rerev::markers
