#pragma once
// The request record of the transport, decoded from one input line.
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "rpc/params.h"

namespace rerev::rpc {

struct Request {
  std::string jsonrpc;
  json::Value id;  // null when absent; numbers held as float64
  std::string protocolVersion;
  std::string method;
  // `params` is not decoded as a member: its exact bytes are a view into the line the
  // request was decoded from, and `paramsValue` is the same value parsed once.
  std::string_view rawParams;
  json::Value paramsValue;

  // The params as the handlers see them. Valid while the decoded line is.
  Params params() const { return Params{rawParams, rawParams.empty() ? nullptr : &paramsValue}; }

  static constexpr auto fields() {
    using R = Request;
    using json::field;
    return std::tuple{field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                      field("protocolVersion", &R::protocolVersion), field("method", &R::method)};
  }
};

// Decodes one line by the lenient record rule. The line must outlive the request
// (`rawParams` points into it). Fails with the JSON decoder's message.
Result<Request> decodeRequest(std::string_view line);

}  // namespace rerev::rpc
