/*
 * Holds a JSON value together with its encoded text, which is made at most once and on first need.
 * Both live in one shared state: reads of the value go straight to it, while writeJson asks for
 * the text first and falls back to the value.
 */
#include "roomview/delivery_payload.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "common/record.h"

namespace rerev::roomview {

struct DeliveryPayload::Shared {
  json::Value value;
  std::once_flag encodeOnce;
  std::string text;
  bool encoded = false;
};

namespace {

const json::Value& nullValue() {
  static const json::Value kNull;
  return kNull;
}

}  // namespace

DeliveryPayload::DeliveryPayload(json::Value value) {
  // Null gets no shared state, and the accessors take a missing state to mean null.
  if (value.is_null()) return;
  shared_ = std::make_shared<Shared>();
  shared_->value = std::move(value);
}

// A new state is built instead of changing the old one, so a text already encoded stays with its
// own value.
DeliveryPayload& DeliveryPayload::operator=(json::Value value) { return *this = DeliveryPayload(std::move(value)); }

const json::Value& DeliveryPayload::value() const { return shared_ ? shared_->value : nullValue(); }

const json::Value& DeliveryPayload::operator[](std::string_view key) const {
  const json::Value& v = value();
  if (!v.is_object()) return nullValue();
  auto it = v.find(key);
  return it == v.end() ? nullValue() : *it;
}

bool DeliveryPayload::empty() const { return json::isEmptyValue(value()); }

const std::string* DeliveryPayload::compactText() const {
  if (!shared_) return nullptr;
  Shared& s = *shared_;
  // Concurrent callers wait here for one encoding. A failed encoding returns normally and so
  // counts as done: it is not tried again, and encoded stays false.
  std::call_once(s.encodeOnce, [&s] {
    auto text = json::encode(s.value);
    if (!text) return;
    s.text = std::move(*text);
    s.encoded = true;
  });
  return s.encoded ? &s.text : nullptr;
}

bool operator==(const DeliveryPayload& a, const json::Value& b) { return a.value() == b; }
bool operator==(const DeliveryPayload& a, const DeliveryPayload& b) { return a.value() == b.value(); }

void writeJson(json::Writer& w, const DeliveryPayload& payload) {
  if (const std::string* text = payload.compactText()) {
    w.written(*text);
    return;
  }
  w.value(payload.value());  // null, or a value the writer fails on as it would anywhere
}

}  // namespace rerev::roomview
