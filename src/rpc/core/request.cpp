#include "rpc/core/request.h"

#include "common/json_tokens.h"
#include "common/propagate.h"
#include "common/record_stream.h"

namespace rerev::rpc {

Result<Request> decodeRoutedRequest(std::string_view line, const RouteResolver& resolver) {
  // One pass over the line: the envelope members are decoded into the request as they
  // come, the params go to the record of the method's route when the method has been
  // read already, else they are only checked and decoded later from their text.
  Request req;
  json::StreamDecoder envelope(json::slotOf(req));
  json::DiscardSink discard;
  std::unique_ptr<DecodedParams> decoded;
  bool routed = false;
  std::string routedMethod;  // the method the route was resolved for
  json::MemberSpan span;
  json::ScanOptions options{"params", &span, [&]() -> json::TokenSink& {
                              decoded.reset();  // a repeated params member: the last counts
                              // Without a method yet, the route is found once the line is read.
                              if (!resolver || req.method.empty()) return discard;
                              if (!routed || routedMethod != req.method) {
                                req.route = resolver(req.method);
                                routedMethod = req.method;
                                routed = true;
                              }
                              if (req.route.params == nullptr) return discard;
                              decoded = req.route.params();
                              return decoded->sink();
                            },
                            kNotedParamsMember, &req.databaseUrl};
  REREV_RETURN_IF_ERROR(json::scan(line, envelope, &options));
  if (!envelope.status()) return std::unexpected(envelope.status().error());
  if (resolver && (!routed || routedMethod != req.method)) {
    // The method came after the params, or changed after them: their record, if any,
    // is another route's and goes.
    req.route = resolver(req.method);
    decoded.reset();
  }
  if (!span.present) return req;
  req.rawParams = span.of(line);
  req.decodedParams = std::move(decoded);
  return req;
}

}  // namespace rerev::rpc
