// The daemon's line path up to the handlers: a request line decoded as the transport
// decodes it, its params going into the record of the real handler the method names.
// An input that starts with '{' is a whole line; any other input picks a real method
// name with its first byte and is the params text of that method's request.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/json_writer.h"
#include "daemon/server.h"
#include "hub/hub.h"
#include "rpc/routes.h"
#include "rpc/core/request.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every name a request can carry that reaches a params record: the namespaced names
// and the handler names of the route table.
std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> names;
  for (const auto& row : rerev::rpc::routeRows()) {
    if (!row.method.empty()) names.push_back(row.method);
    names.push_back(row.route.handlerName);
  }
  return names;
}

struct LinePath {
  std::unique_ptr<rerev::hub::Hub> hub = std::make_unique<rerev::hub::Hub>();
  std::unique_ptr<rerev::daemon::Server> server =
      std::make_unique<rerev::daemon::Server>(*hub, [](std::string_view) { return true; });
  std::vector<std::string_view> names = methodNames();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = rerev::json;
  static LinePath* path = new LinePath();  // lives as long as the fuzzing process
  std::string line;
  if (size > 0 && data[0] == '{') {
    line.assign(reinterpret_cast<const char*>(data), size);
  } else if (size > 0) {
    std::string_view method = path->names[data[0] % path->names.size()];
    line = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)";
    line.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    line += "}";
  }
  auto req = rerev::rpc::decodeRoutedRequest(line, [](std::string_view method) { return path->server->resolve(method); });
  if (!req) {
    check(!req.error().text().empty());
    return 0;
  }
  // The answer to a decoded request can always carry its id.
  std::string out;
  json::Writer w(out);
  w.value(req->id);
  check(!w.failed());
  check(json::parse(out).has_value());
  if (req->rawParams.empty()) return 0;
  // The params span is one well-formed value, and decoding it again on its own gives
  // the same outcome as decoding it inside the line.
  json::DiscardSink discard;
  check(json::scan(req->rawParams, discard).has_value());
  if (req->decodedParams) {
    // The decoded params are always the record of the route the request went to.
    check(req->route.params != nullptr);
    auto again = req->route.params();
    check(json::scan(req->rawParams, again->sink()).has_value());
    const auto& first = req->decodedParams->status();
    const auto& second = again->status();
    check(first.has_value() == second.has_value());
    if (!first) check(first.error().text() == second.error().text());
  }
  return 0;
}
