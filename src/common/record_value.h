#pragma once
// Records as free JSON values: the part of the record coders that needs the whole JSON
// library, kept out of record.h so that units which only write records do not compile it.
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/propagate.h"
#include "common/record.h"

namespace rerev::json {

// A record (or anything writable) as a json::Value. Record member order is lost: use
// only where the value is written again as a mapping.
template <class T>
Result<Value> toValue(const T& v) {
  REREV_ASSIGN_OR_RETURN(auto t, toText(v));
  return parse(t);
}

}  // namespace rerev::json
