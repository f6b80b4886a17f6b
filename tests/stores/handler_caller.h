#pragma once
// Calls names through the route table in process, as the daemon would, and
// keeps the encoded answer for exact comparisons.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/json.h"
#include "rpc/routes.h"
#include "hub/hub.h"

namespace rerev::testing {

struct Answer {
  bool ok = false;
  std::optional<std::string> result;  // the encoded result; nullopt for "no value"
  std::string error;
};

class Caller {
 public:
  Caller() : hub_(std::make_unique<hub::Hub>()) {}

  // `params` nullopt calls without a params member.
  Answer call(std::string_view name, const std::optional<json::Value>& params,
              const Context& ctx = Context::background()) {
    std::string raw;
    rpc::Params p;
    if (params) {
      raw = json::encode(*params).value();
      p = rpc::Params{raw};
    }
    auto r = rpc::dispatchRoute(ctx, *hub_, name, rpc::resolveRoute(name), p);
    Answer a;
    a.ok = r.has_value();
    if (r) {
      if (*r) a.result = (*r)->text;
    } else {
      a.error = r.error().text();
    }
    return a;
  }

 private:
  std::unique_ptr<hub::Hub> hub_;
};

}  // namespace rerev::testing
