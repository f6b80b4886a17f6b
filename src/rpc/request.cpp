#include "rpc/request.h"

#include <nlohmann/json.hpp>

#include "common/json_tokens.h"

namespace rerev::rpc {

Result<Request> decodeRequest(std::string_view line, const ParamsResolver& resolver) {
  // One pass over the line: the envelope members are built as a value (they are
  // small), the params go to the record of the method's handler when the method has
  // been read already, else they are only checked and decoded later from their text.
  json::ValueBuilder envelope;
  json::DiscardSink discard;
  std::unique_ptr<DecodedParams> decoded;
  json::MemberSpan span;
  json::ScanOptions options{"params", &span, [&]() -> json::TokenSink& {
                              decoded.reset();  // a repeated params member: the last counts
                              if (!resolver) return discard;
                              const json::Value* method = json::findMember(envelope.root(), "method");
                              if (method == nullptr || !method->is_string()) return discard;
                              ParamsFactory factory = resolver(method->get_ref<const std::string&>());
                              if (factory == nullptr) return discard;
                              decoded = factory();
                              return decoded->sink();
                            }};
  if (auto st = json::scan(line, envelope, &options); !st) return std::unexpected(st.error());
  Request req;
  if (auto st = json::fromValue(envelope.root(), req); !st) return std::unexpected(st.error());
  json::numbersToFloat(req.id);
  if (!span.present) return req;
  req.rawParams = span.of(line);
  req.decodedParams = std::move(decoded);
  return req;
}

}  // namespace rerev::rpc
