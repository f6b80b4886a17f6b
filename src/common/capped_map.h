#pragma once
// A cache map bounded both in entries and in bytes. After an insert that takes it past
// either bound, an arbitrary half of its n entries (n / 2, in the map's own order) is
// deleted, and again while the bytes are still over (at least one entry each time), so
// a few large values can never hold more memory than the budget plus the one being
// stored. The map takes no lock: its owner guards it.
//
// An entry weighs its key, what `weigh` says its value holds, and a fixed allowance for
// the map's own node.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

namespace rerev {

template <class V>
class CappedMap {
 public:
  using Weigh = size_t (*)(const V&);
  static constexpr size_t kNodeBytes = 64;

  CappedMap(size_t maxEntries, size_t maxBytes, Weigh weigh)
      : maxEntries_(maxEntries), maxBytes_(maxBytes), weigh_(weigh) {}

  const V* find(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  // Inserts or replaces, then evicts as the bounds ask.
  void put(const std::string& key, V value) {
    const size_t w = weightOf(key, value);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(key, Entry{std::move(value), w});
    } else {
      bytes_ -= it->second.bytes;
      it->second = Entry{std::move(value), w};
    }
    bytes_ += w;
    evict();
  }

  bool erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ -= it->second.bytes;
    map_.erase(it);
    return true;
  }

  // Deletes every entry for which `drop(key, value)` is true.
  template <class Pred>
  void eraseIf(Pred&& drop) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (drop(it->first, std::as_const(it->second.value))) {
        bytes_ -= it->second.bytes;
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void clear() {
    map_.clear();
    bytes_ = 0;
  }

  size_t size() const { return map_.size(); }
  size_t bytes() const { return bytes_; }
  size_t maxEntries() const { return maxEntries_; }
  size_t maxBytes() const { return maxBytes_; }

 private:
  struct Entry {
    V value;
    size_t bytes = 0;
  };

  size_t weightOf(const std::string& key, const V& value) const { return kNodeBytes + key.size() + weigh_(value); }

  void dropHalf(size_t atLeast) {
    size_t drop = map_.size() / 2;
    if (drop < atLeast) drop = atLeast;
    for (auto it = map_.begin(); it != map_.end() && drop > 0; --drop) {
      bytes_ -= it->second.bytes;
      it = map_.erase(it);
    }
  }

  void evict() {
    if (map_.size() > maxEntries_) dropHalf(0);
    while (bytes_ > maxBytes_ && !map_.empty()) dropHalf(1);
  }

  size_t maxEntries_;
  size_t maxBytes_;
  Weigh weigh_;
  std::unordered_map<std::string, Entry> map_;
  size_t bytes_ = 0;
};

}  // namespace rerev
