#pragma once
// The payload of a delivery: one immutable JSON object that the deliveries of a dispatch
// share, however many members the room has, with its compact text encoded once, on the
// first write, for every answer and event that carries one of those deliveries.
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_writer.h"

namespace rerev::roomview {

class DeliveryPayload {
 public:
  DeliveryPayload() = default;
  // A payload of its own (a null value stands for none).
  DeliveryPayload(json::Value value);  // NOLINT(google-explicit-constructor): written like the value it holds
  DeliveryPayload& operator=(json::Value value);

  // The value; null when there is none.
  const json::Value& value() const;
  operator const json::Value&() const { return value(); }  // NOLINT(google-explicit-constructor)
  // The member `key` of an object payload; null when absent.
  const json::Value& operator[](std::string_view key) const;
  // Empty exactly when a free JSON member of the same value is left out as empty
  // (json::isEmptyValue): null, an empty object or an empty list.
  bool empty() const;
  // The compact text the writer makes of the value, encoded on the first call; null on
  // a value the writer refuses (a non-finite number).
  const std::string* compactText() const;
  // Whether both are the one payload (copies of the same delivery payload).
  bool sharedWith(const DeliveryPayload& other) const { return shared_ != nullptr && shared_ == other.shared_; }

  friend bool operator==(const DeliveryPayload& a, const json::Value& b);
  friend bool operator==(const DeliveryPayload& a, const DeliveryPayload& b);

 private:
  struct Shared;                    // the value, and its text once encoded
  std::shared_ptr<Shared> shared_;  // null: no payload; its value is never changed once made
};

// Written as its value, from the text encoded once.
void writeJson(json::Writer& w, const DeliveryPayload& payload);

}  // namespace rerev::roomview
