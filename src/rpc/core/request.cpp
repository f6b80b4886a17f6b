#include "rpc/core/request.h"

#include "common/json_tokens.h"
#include "common/propagate.h"
#include "common/record_stream.h"

namespace rerev::rpc {

Result<Request> decodeRequest(std::string_view line, const ParamsResolver& resolver) {
  // One pass over the line: the envelope members are decoded into the request as they
  // come, the params go to the record of the method's handler when the method has been
  // read already, else they are only checked and decoded later from their text.
  Request req;
  json::StreamDecoder envelope(json::slotOf(req));
  json::DiscardSink discard;
  std::unique_ptr<DecodedParams> decoded;
  json::MemberSpan span;
  json::ScanOptions options{"params", &span, [&]() -> json::TokenSink& {
                              decoded.reset();  // a repeated params member: the last counts
                              if (!resolver) return discard;
                              ParamsFactory factory = resolver(req.method);
                              if (factory == nullptr) return discard;
                              decoded = factory();
                              return decoded->sink();
                            }};
  REREV_RETURN_IF_ERROR(json::scan(line, envelope, &options));
  if (!envelope.status()) return std::unexpected(envelope.status().error());
  if (!span.present) return req;
  req.rawParams = span.of(line);
  req.decodedParams = std::move(decoded);
  return req;
}

}  // namespace rerev::rpc
