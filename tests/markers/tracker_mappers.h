#pragma once
// The Tracker's cached mappers, as the daemon hands them to the marker operations.
#include "rpc/markers/tracker_line_mappers.h"
#include "tracker/tracker.h"

namespace rerev::markers::testing {

using TrackerMappers = rpc::TrackerLineMappers;

}  // namespace rerev::markers::testing
