/*
 * Turns values into column texts and back, giving a fallback, null or an empty string where
 * encoding or parsing fails, so that callers need no error path of their own.
 */
#include "dif/dif_json.h"

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/text.h"

namespace rerev::dif {

std::string compactJson(const json::Value& v, std::string_view fallback) {
  auto text = json::encode(v);
  if (!text) return std::string(fallback);
  return std::move(*text);
}

json::Value decodeJsonString(std::string_view text, json::Value fallback) {
  if (isBlank(text)) return fallback;
  auto v = json::parse(text);
  if (!v) return fallback;
  // A stored "null" is kept apart from unreadable text, which gives the fallback.
  if (v->is_null()) return nullptr;
  if (!v->is_object()) return fallback;
  json::numbersToFloat(*v);
  return std::move(*v);
}

json::Value decodeJsonList(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return nullptr;
  json::numbersToFloat(*v);
  return std::move(*v);
}

std::string hashJsonValue(const json::Value& v) {
  auto text = json::encode(v);
  if (!text) return "";
  return md5Hex(*text);
}

}  // namespace rerev::dif
