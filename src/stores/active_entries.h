#pragma once
// The active entries of a file projection as the texts they are written in. A file of a
// busy room holds an entry of every member's region, and every update of the file
// writes the whole list again; its entries are encoded once each and joined, and the
// entry of a region row read again unchanged is taken from a memo of the rows already
// turned into entries rather than decoded and encoded again.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/capped_map.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "db/sql.h"
#include "stores/region_records.h"

namespace rerev::stores {

// One entry: its compact JSON text, how deep it nests, and whether it could be encoded
// (an entry nested past what a stored list may hold is not encoded at all).
struct EncodedEntry {
  std::string text;
  int depth = 0;
  Status encoded = ok();
};
using SharedEntry = std::shared_ptr<const EncodedEntry>;

// Encodes one entry.
SharedEntry encodeEntry(const json::Value& entry);

// A region entry: the JSON form of a broadcast (members left out when empty are absent
// from the object).
json::Value broadcastToMap(const RegionBroadcast& broadcast);

// One region on a file as its active entry, with its client.
struct FileRegionEntry {
  std::string clientId;
  SharedEntry entry;
};

// A room's live regions as the activity of one file counts them: the file's as their
// entries, in database order, and of the others the client ids alone.
struct RoomEntriesOfFile {
  std::vector<FileRegionEntry> onFile;
  std::vector<std::string> otherClients;
};

// A list of entries, written as the JSON list of their values would be.
class ActiveEntries {
 public:
  ActiveEntries() = default;
  // The entries of values, each encoded.
  ActiveEntries(const std::vector<json::Value>& values);  // NOLINT(google-explicit-constructor): a list of entries
  void push_back(SharedEntry entry) { entries_.push_back(std::move(entry)); }
  void push_back(const json::Value& entry) { entries_.push_back(encodeEntry(entry)); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entry as a value, read back from its text (null when it could not be encoded).
  json::Value operator[](size_t i) const;
  // The list's compact text ("[]" when empty); fails as db::encodeJson of the list of
  // values would: first on the nesting, then on the first entry that does not encode.
  Result<std::string> text() const;

 private:
  std::vector<SharedEntry> entries_;
};

// Region rows already turned into entries, by everything an entry is made of: the
// room key and the row's columns, type and bytes. The entry is a function of these
// alone, so whatever other writers do to the database, a row whose columns are the
// same gives the same entry; the memo only spares the work. Bounded in entries and
// bytes; safe to share between threads.
class ActiveEntryMemo {
 public:
  ActiveEntryMemo();
  SharedEntry find(const std::string& key) const EXCLUDES(mu_);
  void remember(const std::string& key, SharedEntry entry) EXCLUDES(mu_);

  // The key of a row read for `roomKey`; `form` tells apart the reads whose rows are
  // made into entries by different rules.
  static std::string keyOf(char form, std::string_view roomKey, const db::Row& row);

 private:
  mutable Mutex mu_;
  CappedMap<SharedEntry> map_ GUARDED_BY(mu_);
};

}  // namespace rerev::stores
