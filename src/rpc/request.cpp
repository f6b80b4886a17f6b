#include "rpc/request.h"

#include <nlohmann/json.hpp>

namespace rerev::rpc {
namespace {

constexpr std::string_view kParamsKey = "params";

bool isParamsKey(std::string_view key) {
  if (key.size() != kParamsKey.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kParamsKey[i]) return false;
  }
  return true;
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  json::MemberSpan span;
  auto doc = json::parseWithSpan(line, kParamsKey, &span);
  if (!doc) return std::unexpected(doc.error());
  Request req;
  if (auto st = json::fromValue(*doc, req); !st) return std::unexpected(st.error());
  json::numbersToFloat(req.id);
  if (!span.present) return req;
  req.rawParams = span.of(line);
  // The span is the last member whose key folds to "params"; take the parsed value of
  // that same member. With one such key (the normal case) it is moved out of the
  // document; with several spellings the span's text is parsed on its own.
  json::Value* only = nullptr;
  int matches = 0;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (isParamsKey(it.key())) {
      only = &it.value();
      ++matches;
    }
  }
  if (matches == 1) {
    req.paramsValue = std::move(*only);
  } else {
    auto v = json::parse(req.rawParams);
    if (!v) return std::unexpected(v.error());
    req.paramsValue = std::move(*v);
  }
  return req;
}

}  // namespace rerev::rpc
