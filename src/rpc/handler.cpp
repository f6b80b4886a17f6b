#include "rpc/handler.h"

#include <fmt/format.h>

namespace rerev::rpc {

HandlerResult replyValue(const json::Value& v) {
  auto text = json::encode(v);
  // An encoding failure becomes the call's error, so no partial text is sent.
  if (!text) return std::unexpected(text.error());
  return Reply(json::RawJson{std::move(*text)});
}

Error notImplementedError(std::string_view name) {
  return Error(fmt::format("{} is not implemented in this daemon build", name));
}

HandlerResult notImplementedNoParams(const Call& call) { return std::unexpected(notImplementedError(call.name)); }

}  // namespace rerev::rpc
