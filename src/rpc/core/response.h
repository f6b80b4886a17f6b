#pragma once
// The wire records the daemon writes: responses, error objects and notifications, and
// the error codes of the protocol.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace rerev::rpc {

// The only codes the daemon answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kInternalError = -32603;
inline constexpr int kManualPullNoTextualConflictMarkers = -32040;

inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kProtocolVersion = "1.0";

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<json::RawJson> data;  // left out when there is none

  static constexpr auto fields() {
    using R = JsonRpcError;
    using json::field;
    return json::Fields{field("code", &R::code), field("message", &R::message),
                        field("data", &R::data, json::kOmitEmpty)};
  }
};

struct JsonRpcResponse {
  std::string jsonrpc{kJsonRpcVersion};
  json::Value id;
  std::string protocolVersion{kProtocolVersion};
  std::optional<json::RawJson> result;  // present on success ("null" when there is no value)
  std::optional<JsonRpcError> error;    // present on failure only

  static constexpr auto fields() {
    using R = JsonRpcResponse;
    using json::field;
    return json::Fields{field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                        field("protocolVersion", &R::protocolVersion),
                        field("result", &R::result, json::kOmitEmpty), field("error", &R::error, json::kOmitEmpty)};
  }
};

struct EventEnvelope {
  std::string topic;
  json::RawJson payload;

  static constexpr auto fields() {
    using R = EventEnvelope;
    using json::field;
    return json::Fields{field("topic", &R::topic), field("payload", &R::payload)};
  }
};

struct Notification {
  std::string jsonrpc{kJsonRpcVersion};
  std::string protocolVersion{kProtocolVersion};
  std::string method{"events.publish"};
  EventEnvelope params;

  static constexpr auto fields() {
    using R = Notification;
    using json::field;
    return json::Fields{field("jsonrpc", &R::jsonrpc), field("protocolVersion", &R::protocolVersion),
                        field("method", &R::method), field("params", &R::params)};
  }
};

// The compact text of a response (no line feed), JsonRpcResponse's members in its order,
// into `out` (cleared first), so that the transport reuses one buffer: the error object
// when there is one, else the result, null when the call gave no value (every answer
// holds exactly one of the two). Fails only when a value cannot be encoded.
Status buildResponseInto(std::string& out, const json::Value& id, const json::RawJson* result,
                         const JsonRpcError* error);

// The compact text of an "events.publish" notification.
Result<std::string> buildNotification(std::string_view topic, json::RawJson payload);

}  // namespace rerev::rpc
