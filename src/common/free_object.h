#pragma once
// A JSON object that a record holds as parsed and passes on unread (auth contexts,
// payloads, authorship entries, whole parameter sets).
#include <nlohmann/json.hpp>

#include <utility>

#include "common/error.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::json {

// A JSON object held as parsed, numbers as float64. `value` stays null when the member
// is absent or null (no map at all), so that an empty object and no object differ.
struct FreeObject {
  Value value;

  bool present() const;
  // A map counts as empty, and is left out, when there is no object or it has no members.
  bool empty() const;
  // The object as decoded, or an empty object when none was given; never a copy, since
  // a copy made by the value's copy constructor recurses once per nesting level and
  // params may be nested as deep as the reader takes them.
  const Value& objectOrEmpty() const;
};

Status readJson(const Value& v, FreeObject& out, DecodePath& p);
void writeJson(Writer& w, const FreeObject& v);

// A free object straight from the token stream: an object is built with float64
// numbers and taken over whole (params may carry megabytes of it); anything else goes
// through readJson for its error.
template <>
struct SlotTraits<FreeObject> {
  static void take(void* t, Value&& v, StreamDecoder&) { static_cast<FreeObject*>(t)->value = std::move(v); }
  static void scalar(void* t, const Scalar& s, StreamDecoder& d) {
    if (s.kind == Scalar::kNull) return;
    stream_detail::finishByValue<FreeObject>(t, stream_detail::scalarValue(s, false), d);
  }
  static void object(void* t, StreamDecoder& d) { d.buildValue(t, true, &take, false); }
  static void array(void* t, StreamDecoder& d) {
    d.buildValue(t, false, &stream_detail::finishByValue<FreeObject>, true);
  }
  static constexpr SlotOps kOps{&scalar, &object, &array};
};

}  // namespace rerev::json
