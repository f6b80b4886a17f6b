#pragma once
// Folding a newly stored event into the run's state tables. Every statement runs on
// the caller's queryer (the transaction that stored the event).
#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/sql.h"
#include "dif/loose.h"

namespace rerev::dif {

// The canonical type of an accepted spelling (trimmed, any letter case), or empty.
std::string canonicalEventType(std::string_view type);

// Applies one event of a canonical type to the run's state at fold time `t`.
Status applyDifEventToState(const Context& ctx, db::Queryer& q, std::string_view difId, std::string_view type,
                            const Object& payload, int64_t t);

// The payload's list member as objects (anything else as an empty object); the
// payload itself when the list is empty or absent.
json::Value normalizePayloadItems(const Object& payload, std::string_view member);

}  // namespace rerev::dif
