// Identity keys, legacy numeric ids and room-key fields.
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/handle.h"
#include "db/identity.h"
#include "db/json_value.h"
#include "db/room_key.h"
#include "db/json_column.h"

namespace rerev::db {

// Derives row identities as hashes and numbers, cuts fields out of colon-separated room keys, and
// moves JSON into and out of columns. Both id forms rest on identityKeyOf, and legacyIdOf reads
// the front of its digest, so a change to the joining or the hash changes keys and numeric ids
// together. When reading, parseJsonColumn gets text and blobs through jsonColumnText and takes
// scalars directly; decodeJsonValue then turns the numbers into floats.
IdentityPart::IdentityPart(double d) : text_(formatFloat(d)) {}

std::string identityKeyOf(const std::vector<IdentityPart>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Keeps part boundaries in the hash: "ab","c" and "a","bc" would otherwise both join to "abc".
    if (i > 0) joined.push_back('\x1f');
    joined += parts[i].text();
  }
  return md5Hex(joined);
}

std::string identityKey(std::initializer_list<IdentityPart> parts) {
  return identityKeyOf(std::vector<IdentityPart>(parts));
}

int64_t legacyIdOf(const std::vector<IdentityPart>& parts) {
  std::string key = identityKeyOf(parts);
  int64_t id = 0;
  for (size_t i = 0; i < 15 && i < key.size(); ++i) {
    char c = key[i];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0;
    // Digits "1f" give 1, then 1 * 16 + 15 = 31; a 16th digit could overflow the signed id.
    id = id * 16 + v;
  }
  return id;
}

int64_t legacyId(std::initializer_list<IdentityPart> parts) { return legacyIdOf(std::vector<IdentityPart>(parts)); }

std::string repoKeyFromRoom(std::string_view roomKey) {
  std::vector<std::string> fields = split(roomKey, ":");
  if (fields.size() >= 2) return fields[0] + ":" + fields[1];
  return std::string(roomKey);
}

std::string sourceBranchFromRoom(std::string_view roomKey) {
  // The limit of 3 keeps colons inside the branch: "a:b:c:d" gives "c:d".
  std::vector<std::string> fields = splitN(roomKey, ":", 3);
  if (fields.size() == 3) return fields[2];
  return "";
}

Result<std::string> encodeJson(const json::Value& v) {
  REREV_RETURN_IF_ERROR(json::checkStoredDepth(v));
  return json::encode(v);
}

Result<std::string_view> jsonColumnText(const Value& column) {
  if (column.type() == Value::Type::kBlob) {
    // Only a zero-length blob fails here; one holding just spaces passes, unlike blank text below.
    if (column.asBlob().bytes.empty()) return fail("empty JSON payload");
    // The view borrows the column's bytes, so the column must outlive it.
    return std::string_view(column.asBlob().bytes);
  }
  if (column.type() != Value::Type::kText) return fail("the column holds no JSON text");
  if (isBlank(column.asText())) return fail("empty JSON payload");
  return std::string_view(column.asText());
}

Result<json::Value> parseJsonColumn(const Value& column) {
  switch (column.type()) {
    case Value::Type::kNull:
      return fail("nil JSON value");
    case Value::Type::kBlob:
    case Value::Type::kText: {
      REREV_ASSIGN_OR_RETURN(std::string_view text, jsonColumnText(column));
      return json::parse(text);
    }
    case Value::Type::kInt:
      return json::Value(column.asInt());
    case Value::Type::kDouble:
      return json::Value(column.asDouble());
    case Value::Type::kBool:
      return json::Value(column.asBool());
  }
  return fail("nil JSON value");
}

Result<json::Value> decodeJsonValue(const Value& column) {
  auto v = parseJsonColumn(column);
  if (!v) return v;
  json::numbersToFloat(*v);
  return v;
}

}  // namespace rerev::db
