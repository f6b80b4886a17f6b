#pragma once
// Parameter records of the DIF handlers (runs, events, projections, retrieval, reads).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

// The DIF runtime's methods take their parameters as a free JSON object that the handlers
// pass on as decoded (`objectOrEmpty`, never a copy), without reading a member; null
// params reach the runtime as an empty object.
using RuntimeBootstrapParams = FreeObject;
using DifOpenParams = FreeObject;
using DifActiveParams = FreeObject;
using DifEventsParams = FreeObject;
using ProjectionQueryParams = FreeObject;
using RetrievalResolveParams = FreeObject;
using ReadEscalationParams = FreeObject;

}  // namespace rerev::rpc
