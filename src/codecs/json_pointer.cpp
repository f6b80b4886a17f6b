/*
 * Reads and writes values inside a JSON tree by pointer. Both operations split the pointer into
 * decoded segments, then walk down from the root, taking a segment as a key in an object and as an
 * index in an array. The getter returns a pointer into the document itself, while the setter
 * stores a deep copy.
 */
#include "codecs/json_pointer.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rerev::codecs {
namespace {

std::optional<size_t> arrayIndex(const json::Value& array, const std::string& segment) {
  auto n = parseInt(segment);
  // The sign is checked before the cast to unsigned. With three elements, 0 to 2 pass and 3 fails.
  if (!n || *n < 0 || static_cast<uint64_t>(*n) >= array.size()) return std::nullopt;
  return static_cast<size_t>(*n);
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> pointerSegments(std::string_view pointer) {
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  if (pointer[0] != '/') return std::nullopt;
  for (auto& seg : split(pointer.substr(1), "/")) {
    // "~1" must be decoded before "~0": "~01" then gives "~1", where the other order would turn it
    // into "/".
    out.push_back(replaceAll(replaceAll(seg, "~1", "/"), "~0", "~"));
  }
  return out;
}

const json::Value* getPointerValue(const json::Value& document, std::string_view pointer) {
  auto segments = pointerSegments(pointer);
  if (!segments) return nullptr;
  const json::Value* cur = &document;
  if (cur->is_null()) return nullptr;
  for (const auto& seg : *segments) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = arrayIndex(*cur, seg);
      if (!idx) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
    if (cur->is_null()) return nullptr;
  }
  return cur;
}

bool setPointerValue(json::Value& document, std::string_view pointer, const json::Value& value) {
  auto segments = pointerSegments(pointer);
  if (!segments || segments->empty()) return false;
  json::Value* cur = &document;
  for (size_t i = 0; i + 1 < segments->size(); ++i) {
    const std::string& seg = (*segments)[i];
    // The next segment picks the kind: for "/a/b" a missing "a" becomes an object.
    json::Value fresh = allDigits((*segments)[i + 1]) ? json::Value::array() : json::Value::object();
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end() || it->is_null()) {
        (*cur)[seg] = std::move(fresh);
        // The earlier iterator may be end(), so the new member is looked up again.
        it = cur->find(seg);
      }
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = arrayIndex(*cur, seg);
      if (!idx) return false;
      json::Value& el = (*cur)[*idx];
      if (el.is_null()) el = std::move(fresh);
      cur = &el;
    } else {
      // A text, number or boolean on the way is not replaced by a container, and neither is a null
      // root.
      return false;
    }
  }
  const std::string& last = segments->back();
  if (cur->is_object()) {
    (*cur)[last] = json::deepCopy(value);
    return true;
  }
  // An object takes a new key, but an array element must already exist.
  if (cur->is_array()) {
    auto idx = arrayIndex(*cur, last);
    if (!idx) return false;
    (*cur)[*idx] = json::deepCopy(value);
    return true;
  }
  return false;
}

}  // namespace rerev::codecs
