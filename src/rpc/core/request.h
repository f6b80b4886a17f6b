#pragma once
// The request record of the transport, decoded from one input line.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "rpc/core/params.h"

namespace rerev::rpc {

struct Request {
  std::string jsonrpc;
  json::Value id;  // null when absent; numbers held as float64
  std::string protocolVersion;
  std::string method;
  // `params` is not decoded as a member: its exact bytes are a view into the line the
  // request was decoded from, and `decodedParams` the record they were decoded into
  // while the line was read, when the method was known by then.
  std::string_view rawParams;
  std::unique_ptr<DecodedParams> decodedParams;

  // The params as the handlers see them. Valid while the decoded line is.
  Params params() const { return Params{rawParams, decodedParams.get()}; }

  static constexpr auto fields() {
    using R = Request;
    using json::field;
    return std::tuple{field("jsonrpc", &R::jsonrpc), field("id", &R::id),
                      field("protocolVersion", &R::protocolVersion), field("method", &R::method)};
  }
};

// The record type of the handler that serves `method` (null when there is none).
using ParamsResolver = std::function<ParamsFactory(std::string_view method)>;

// Decodes one line by the lenient record rule, checking the whole line's syntax. When
// the method comes before the params in the line, `resolver` names the record the
// params are decoded into in the same pass. The line must outlive the request
// (`rawParams` points into it). Fails with the JSON decoder's message.
Result<Request> decodeRequest(std::string_view line, const ParamsResolver& resolver = {});

}  // namespace rerev::rpc
