#include "rpc/core/response.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace rerev::rpc {

Status buildResponseInto(std::string& out, const json::Value& id, const json::RawJson* result,
                         const JsonRpcError* error) {
  // The members of JsonRpcResponse in its order, written piece by piece so that neither
  // the id nor the result is copied into a record for every answer; the fixed members
  // are fixed bytes.
  out.assign(R"({"jsonrpc":"2.0","id":)");
  json::Writer idWriter(out);
  idWriter.value(id);
  if (idWriter.failed()) return fail(idWriter.failure());
  out.append(R"(,"protocolVersion":"1.0")");
  if (error == nullptr) {
    // JSON-RPC 2.0 wants `result` in every answer that is no error: a call that gives no
    // value answers null, since client libraries refuse an answer with neither member.
    out.append(R"(,"result":)");
    out.append(result != nullptr ? std::string_view(result->text) : std::string_view("null"));
  } else {
    out.append(R"(,"error":)");
    json::Writer errorWriter(out);
    json::writeJson(errorWriter, *error);
    if (errorWriter.failed()) return fail(errorWriter.failure());
  }
  out.push_back('}');
  return {};
}

Result<std::string> buildNotification(std::string_view topic, json::RawJson payload) {
  Notification n;
  n.params.topic = std::string(topic);
  n.params.payload = std::move(payload);
  return json::toText(n);
}

}  // namespace rerev::rpc
