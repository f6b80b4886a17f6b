// Active entries encoded once, and the memo of the region rows made into entries.
#include "stores/active_entries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "common/propagate.h"
#include "common/record_value.h"

namespace rerev::stores {
namespace {

// Rows kept: a room of 200 members over ten files holds 2,000.
constexpr size_t kMemoEntries = 20000;
// The left operand is a size_t, so the shift is done in that width: 32 << 20 is 33,554,432 bytes.
constexpr size_t kMemoBytes = size_t{32} << 20;

// Only the entry's text and struct are weighed, not the key it is filed under. A null entry weighs
// nothing.
size_t weighEntry(const SharedEntry& e) { return e ? e->text.size() + sizeof(EncodedEntry) : 0; }

// Writes the length as the raw bytes of a size_t, always the same width, so a reader of the key
// could tell where the length ends and the text begins. The byte order is the machine's own, so
// such keys only suit use within the process.
void appendLength(std::string& key, size_t n) {
  char bytes[sizeof(n)];
  std::memcpy(bytes, &n, sizeof(n));
  key.append(bytes, sizeof(n));
}

}  // namespace

// The result is never null. An entry nested too deep comes back with empty text and an encoded
// status that is still ok; its depth alone marks it, so callers must look at depth as well as the
// status.
SharedEntry encodeEntry(const json::Value& entry) {
  auto e = std::make_shared<EncodedEntry>();
  e->depth = json::nestingDepth(entry);
  // Within a list it nests one level deeper; past the limit the list is refused whole.
  if (e->depth + 1 > json::kMaxStoredDepth) return e;
  if (auto text = json::encode(entry)) {
    e->text = std::move(*text);
  } else {
    e->encoded = std::unexpected(text.error());
  }
  return e;
}

json::Value broadcastToMap(const RegionBroadcast& broadcast) {
  auto v = json::toValue(broadcast);
  return v ? std::move(*v) : json::Value::object();
}

ActiveEntries::ActiveEntries(const std::vector<json::Value>& values) {
  entries_.reserve(values.size());
  for (const json::Value& v : values) entries_.push_back(encodeEntry(v));
}

json::Value ActiveEntries::operator[](size_t i) const {
  const EncodedEntry& e = *entries_.at(i);
  // Empty text without an error is the entry that was nested too deep.
  if (!e.encoded || e.text.empty()) return nullptr;
  auto v = json::parse(e.text);
  return v ? std::move(*v) : json::Value(nullptr);
}

Result<std::string> ActiveEntries::text() const {
  int deepest = 0;
  // Two bytes for the brackets, then each text plus a comma. Texts of 3 and 4 bytes reserve 2 + 4
  // + 5 = 11 for an output of 10, as the last entry has no comma.
  size_t bytes = 2;
  for (const SharedEntry& e : entries_) {
    deepest = std::max(deepest, e->depth);
    bytes += e->text.size() + 1;
  }
  // This has to come before the join: an entry that was too deep carries no error, and its empty
  // text would leave a gap between commas.
  REREV_RETURN_IF_ERROR(json::checkStoredNesting(deepest + 1));
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < entries_.size(); ++i) {
    REREV_RETURN_IF_ERROR(entries_[i]->encoded);
    if (i > 0) out += ',';
    out += entries_[i]->text;
  }
  out += ']';
  return out;
}

ActiveEntryMemo::ActiveEntryMemo() : map_(kMemoEntries, kMemoBytes, &weighEntry) {}

SharedEntry ActiveEntryMemo::find(const std::string& key) const {
  MutexLock lock(mu_);
  const SharedEntry* e = map_.find(key);
  // The pointer is copied while the lock is held, so the caller shares ownership and keeps the
  // entry even if the map drops it later.
  return e != nullptr ? *e : nullptr;
}

void ActiveEntryMemo::remember(const std::string& key, SharedEntry entry) {
  MutexLock lock(mu_);
  map_.put(key, std::move(entry));
}

std::string ActiveEntryMemo::keyOf(char form, std::string_view roomKey, const db::Row& row) {
  std::string key;
  key += form;
  appendLength(key, roomKey.size());
  key += roomKey;
  for (const db::Value& v : row.values()) {
    using T = db::Value::Type;
    // The type digit keeps apart values with the same bytes or none, such as NULL and a text of
    // length zero. Numbers follow at fixed width and texts after their length, so the columns
    // "ab", "c" and "a", "bc" give different keys.
    key += static_cast<char>('0' + static_cast<int>(v.type()));
    switch (v.type()) {
      case T::kNull: break;
      case T::kInt: {
        const int64_t n = v.asInt();
        key.append(reinterpret_cast<const char*>(&n), sizeof(n));
        break;
      }
      case T::kDouble: {
        const double d = v.asDouble();
        key.append(reinterpret_cast<const char*>(&d), sizeof(d));
        break;
      }
      case T::kBool: key += v.asBool() ? '1' : '0'; break;
      case T::kText:
        appendLength(key, v.asText().size());
        key += v.asText();
        break;
      case T::kBlob:
        appendLength(key, v.asBlob().bytes.size());
        key += v.asBlob().bytes;
        break;
    }
  }
  return key;
}

}  // namespace rerev::stores
