#include "codecs/flat_json.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "common/json_tokens.h"
#include "common/number_text.h"
#include "codecs/json_equality.h"
#include "common/propagate.h"

namespace rerev::codecs {
namespace {

constexpr uint64_t kNullHash = 0x6e756c6c6e756c6cULL;
constexpr uint64_t kTrueHash = 0x7472756574727565ULL;
constexpr uint64_t kFalseHash = 0x66616c7365666c73ULL;
constexpr uint64_t kStringSeed = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kArraySeed = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kObjectSeed = 0xb492b66fbe98f273ULL;
constexpr uint64_t kNumberSeed = 0x9e3779b97f4a7c15ULL;

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t combine(uint64_t h, uint64_t v) { return mix(h ^ (v + kNumberSeed + (h << 6) + (h >> 2))); }

uint64_t bytesHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A member's share of its object's hash. Shares are added up, so the hash does not
// depend on the order of the members and can be built while they are read.
uint64_t memberHash(uint64_t keyHash, uint64_t valueHash) { return mix(keyHash * 0x9ddfea08eb382d69ULL ^ valueHash); }

// The eight bytes of `k` from `offset` on, zero-padded, as one big-endian word: a
// smaller word means a smaller key among keys that agree before `offset`.
uint64_t wordAt(std::string_view k, size_t offset) {
  if (k.size() >= offset + 8) {
    uint64_t w;
    std::memcpy(&w, k.data() + offset, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
  uint64_t w = 0;
  for (size_t i = offset; i < offset + 8; ++i) w = (w << 8) | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
  return w;
}

struct Keyed {
  uint64_t word;
  uint32_t position;  // in the text: the tie-break that keeps repeated keys in text order
  bool repeated;      // the next entry has the same key
  FlatJson::Member m;
};

// Sorts by key, then position, eight bytes at a time: keys of one object often share a
// long prefix ("node_modules/..."), and words order them with integer comparisons.
// All keys of [first, last) agree, zero-padded, before `offset`. Marks each entry whose
// key the next entry repeats.
template <class KeyOf>
void sortByWords(Keyed* first, Keyed* last, size_t offset, const KeyOf& keyOf) {
  if (last - first <= 16) {
    std::sort(first, last, [&](const Keyed& a, const Keyed& b) {
      std::string_view ka = keyOf(a.m), kb = keyOf(b.m);
      return ka != kb ? ka < kb : a.position < b.position;
    });
    for (Keyed* k = first; k + 1 < last; ++k) k->repeated = keyOf(k->m) == keyOf((k + 1)->m);
    return;
  }
  bool longer = false;
  constexpr ptrdiff_t kAhead = 16;  // the keys lie all over the text buffer
  for (Keyed* k = first; k != last; ++k) {
    if (last - k > kAhead) __builtin_prefetch(keyOf((k + kAhead)->m).data() + offset);
    k->word = wordAt(keyOf(k->m), offset);
    longer = longer || k->m.keyLength > offset + 8;
  }
  if (!longer) {
    // Every key ends within this word: equal words differ only in trailing NULs.
    std::sort(first, last, [](const Keyed& a, const Keyed& b) {
      if (a.word != b.word) return a.word < b.word;
      if (a.m.keyLength != b.m.keyLength) return a.m.keyLength < b.m.keyLength;
      return a.position < b.position;
    });
    for (Keyed* k = first; k + 1 < last; ++k) {
      k->repeated = k->word == (k + 1)->word && k->m.keyLength == (k + 1)->m.keyLength;
    }
    return;
  }
  std::sort(first, last, [](const Keyed& a, const Keyed& b) {
    return a.word != b.word ? a.word < b.word : a.position < b.position;
  });
  for (Keyed* run = first; run != last;) {
    Keyed* end = run + 1;
    while (end != last && end->word == run->word) ++end;
    if (end - run > 1) sortByWords(run, end, offset + 8, keyOf);
    run = end;
  }
}

bool isNumber(FlatJson::Kind k) {
  return k == FlatJson::Kind::kInt || k == FlatJson::Kind::kUint || k == FlatJson::Kind::kFloat ||
         k == FlatJson::Kind::kNumberText;
}

JsonNumber refAsNumber(FlatJson::Ref n) {
  switch (n.kind()) {
    case FlatJson::Kind::kInt:
      return JsonNumber{JsonNumber::Kind::kInt, n.integer()};
    case FlatJson::Kind::kUint:
      return JsonNumber{JsonNumber::Kind::kUint, 0, n.unsignedInteger()};
    case FlatJson::Kind::kNumberText:
      return JsonNumber{JsonNumber::Kind::kText, 0, 0, 0, n.text()};
    default:
      return JsonNumber{JsonNumber::Kind::kFloat, 0, 0, n.number()};
  }
}

}  // namespace

uint64_t FlatJson::Ref::hash() const { return doc ? doc->nodes_[id].hash : kNullHash; }

std::string_view FlatJson::Ref::text() const {
  const Node& n = doc->nodes_[id];
  return {doc->text_.data() + n.offset, n.length};
}

std::span<const FlatJson::Member> FlatJson::Ref::members() const {
  const Node& n = doc->nodes_[id];
  return {doc->members_.data() + n.offset, n.length};
}

std::span<const FlatJson::NodeId> FlatJson::Ref::elements() const {
  const Node& n = doc->nodes_[id];
  return {doc->elements_.data() + n.offset, n.length};
}

// Turns the reader's tokens into the flat tree. A container's children are collected
// on a stack of their own until it closes; only then are they sorted (objects) and
// moved to the document's member or element array, so that each container's children
// stay contiguous there.
class FlatJsonBuilder final : public json::TokenSink {
 public:
  explicit FlatJsonBuilder(FlatJson& doc, size_t textSize) : doc_(doc) {
    // Room for the nodes and members of typical texts (a value takes well over 16
    // bytes of text), so that neither array is copied while it grows.
    doc_.nodes_.reserve(textSize / 16 + 4);
    doc_.members_.reserve(textSize / 16 + 4);
    doc_.text_.reserve(textSize + 16);  // decoded texts are rarely longer than the source
  }

  void null() override { scalar(FlatJson::Kind::kNull, kNullHash).i = 0; }
  void boolean(bool b) override { scalar(FlatJson::Kind::kBool, b ? kTrueHash : kFalseHash).i = b ? 1 : 0; }
  void integer(int64_t i) override {
    scalar(FlatJson::Kind::kInt, numberHash(JsonNumber{JsonNumber::Kind::kInt, i})).i = i;
  }
  void unsignedInteger(uint64_t u) override {
    scalar(FlatJson::Kind::kUint, numberHash(JsonNumber{JsonNumber::Kind::kUint, 0, u})).u = u;
  }
  void number(double d) override {
    scalar(FlatJson::Kind::kFloat, numberHash(JsonNumber{JsonNumber::Kind::kFloat, 0, 0, d})).d = d;
  }
  void numberWithText(double d, std::string_view text) override {
    if (!needsOwnText(d, text)) return number(d);
    size_t off = doc_.text_.size();
    doc_.text_.append(text);
    FlatJson::Node& n = scalar(FlatJson::Kind::kNumberText,
                               numberHash(JsonNumber{JsonNumber::Kind::kText, 0, 0, 0, text}));
    n.offset = off;
    n.length = static_cast<uint32_t>(text.size());
  }
  void string(std::string_view s) override {
    size_t off = doc_.text_.size();
    doc_.text_.append(s);
    FlatJson::Node& n = scalar(FlatJson::Kind::kString, combine(kStringSeed, bytesHash(s)));
    n.offset = off;
    n.length = static_cast<uint32_t>(s.size());
  }
  void key(std::string_view k) override {
    keyOffset_ = doc_.text_.size();
    keyLength_ = static_cast<uint32_t>(k.size());
    keyHash_ = bytesHash(k);
    doc_.text_.append(k);
  }
  void startObject() override { open(FlatJson::Kind::kObject); }
  void startArray() override { open(FlatJson::Kind::kArray); }
  void endObject() override {
    Open o = open_.back();
    open_.pop_back();
    auto first = pending_.begin() + static_cast<ptrdiff_t>(o.pendingStart);
    auto last = pending_.end();
    const std::string& text = doc_.text_;
    auto keyOf = [&text](const FlatJson::Member& m) { return std::string_view(text.data() + m.keyOffset, m.keyLength); };
    // Texts of lock files and tools' output mostly come sorted already.
    bool strictlySorted = std::adjacent_find(first, last, [&](const auto& a, const auto& b) {
                            return !(keyOf(a) < keyOf(b));
                          }) == last;
    if (!strictlySorted) {
      auto less = [&](const FlatJson::Member& a, const FlatJson::Member& b) { return keyOf(a) < keyOf(b); };
      if (last - first <= 16) {
        // Small objects, the most of them: an insertion sort needs no buffer.
        for (auto it = first + 1; it < last; ++it) {
          FlatJson::Member m = *it;
          auto hole = it;
          for (; hole != first && less(m, *(hole - 1)); --hole) *hole = *(hole - 1);
          *hole = m;
        }
        // A repeated key keeps its last value.
        auto out = first;
        for (auto it = first; it != last; ++it) {
          if (it + 1 != last && keyOf(*it) == keyOf(*(it + 1))) continue;
          *out++ = *it;
        }
        dropRepeated(o, first, out, last);
      } else {
        std::vector<Keyed> keyed;
        keyed.reserve(static_cast<size_t>(last - first));
        for (auto it = first; it != last; ++it) keyed.push_back(Keyed{0, static_cast<uint32_t>(it - first), false, *it});
        sortByWords(keyed.data(), keyed.data() + keyed.size(), 0, keyOf);
        auto out = first;
        for (const Keyed& k : keyed) {
          if (!k.repeated) *out++ = k.m;  // a repeated key keeps its last value
        }
        dropRepeated(o, first, out, last);
      }
    }
    size_t start = doc_.members_.size();
    doc_.members_.insert(doc_.members_.end(), first, last);
    size_t count = doc_.members_.size() - start;
    close(o, start, static_cast<uint32_t>(count), combine(combine(kObjectSeed, count), o.hash));
  }
  void endArray() override {
    Open o = open_.back();
    open_.pop_back();
    size_t start = doc_.elements_.size();
    for (size_t i = o.pendingStart; i < pending_.size(); ++i) doc_.elements_.push_back(pending_[i].value);
    size_t count = doc_.elements_.size() - start;
    close(o, start, static_cast<uint32_t>(count), combine(combine(kArraySeed, count), o.hash));
  }

 private:
  struct Open {
    FlatJson::NodeId node;
    size_t pendingStart;
    bool object;
    uint64_t keyHash;  // of the key the container is the value of
    uint64_t hash = 0;  // objects: the sum of the members' shares; arrays: the elements' hashes in order
  };

  FlatJson::Node& add(FlatJson::Kind kind) {
    auto id = static_cast<FlatJson::NodeId>(doc_.nodes_.size());
    if (!open_.empty()) pending_.push_back(FlatJson::Member{keyOffset_, keyLength_, id});
    FlatJson::Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.i = 0;
    return n;
  }

  // Ends a sorted member range at `out`, the end of the kept members.
  template <class It>
  void dropRepeated(Open& o, It first, It out, It& last) {
    if (out == last) return;
    // The shares of the dropped values are in the sum: add up the kept ones again.
    o.hash = 0;
    for (auto it = first; it != out; ++it) {
      o.hash += memberHash(bytesHash(std::string_view(doc_.text_.data() + it->keyOffset, it->keyLength)),
                           doc_.nodes_[it->value].hash);
    }
    last = out;
  }

  // Adds a finished value's hash to its container's, while the value is still at hand.
  void settle(uint64_t keyHash, uint64_t hash) {
    if (open_.empty()) return;
    Open& parent = open_.back();
    if (parent.object) {
      parent.hash += memberHash(keyHash, hash);
    } else {
      parent.hash = combine(parent.hash, hash);
    }
  }

  FlatJson::Node& scalar(FlatJson::Kind kind, uint64_t hash) {
    settle(keyHash_, hash);
    FlatJson::Node& n = add(kind);
    n.hash = hash;
    return n;
  }

  void open(FlatJson::Kind kind) {
    auto id = static_cast<FlatJson::NodeId>(doc_.nodes_.size());
    add(kind);
    open_.push_back(Open{id, pending_.size(), kind == FlatJson::Kind::kObject, keyHash_});
  }

  void close(const Open& o, size_t offset, uint32_t count, uint64_t hash) {
    FlatJson::Node& n = doc_.nodes_[o.node];
    n.offset = offset;
    n.length = count;
    n.hash = hash;
    pending_.resize(o.pendingStart);
    settle(o.keyHash, hash);
  }

  FlatJson& doc_;
  std::vector<FlatJson::Member> pending_;  // children of the open containers, innermost last
  std::vector<Open> open_;
  size_t keyOffset_ = 0;
  uint32_t keyLength_ = 0;
  uint64_t keyHash_ = 0;
};

Result<FlatJson> FlatJson::parse(std::string_view text) {
  FlatJson doc;
  FlatJsonBuilder b(doc, text.size());
  REREV_RETURN_IF_ERROR(json::scan(text, b));
  return doc;
}

bool FlatJson::equal(Ref a, Ref b) {
  std::vector<std::pair<Ref, Ref>> todo;
  for (;;) {
    if (a.hash() != b.hash()) return false;
    Kind ka = a.kind();
    Kind kb = b.kind();
    if (ka == kb) {
      switch (ka) {
        case Kind::kNull:
          break;
        case Kind::kBool:
          if (a.boolean() != b.boolean()) return false;
          break;
        case Kind::kInt:
        case Kind::kUint:
        case Kind::kFloat:
        case Kind::kNumberText:
          if (!sameNumber(refAsNumber(a), refAsNumber(b))) return false;
          break;
        case Kind::kString:
          if (a.text() != b.text()) return false;
          break;
        case Kind::kArray: {
          auto ea = a.elements();
          auto eb = b.elements();
          if (ea.size() != eb.size()) return false;
          for (size_t i = ea.size(); i-- > 0;) todo.emplace_back(a.at(ea[i]), b.at(eb[i]));
          break;
        }
        case Kind::kObject: {
          auto ma = a.members();
          auto mb = b.members();
          if (ma.size() != mb.size()) return false;
          for (size_t i = 0; i < ma.size(); ++i) {
            if (a.key(ma[i]) != b.key(mb[i])) return false;
          }
          for (size_t i = ma.size(); i-- > 0;) todo.emplace_back(a.at(ma[i].value), b.at(mb[i].value));
          break;
        }
      }
    } else if (!isNumber(ka) || !isNumber(kb) || !sameNumber(refAsNumber(a), refAsNumber(b))) {
      return false;
    }
    if (todo.empty()) return true;
    std::tie(a, b) = todo.back();
    todo.pop_back();
  }
}

void FlatJson::write(Ref v, json::Writer& w) {
  struct Item {
    Ref v;
    uint32_t next;  // containers: the next child to write; its opening is written at 0
  };
  std::vector<Item> todo;
  todo.push_back(Item{v, 0});
  while (!todo.empty()) {
    Item& item = todo.back();
    Ref cur = item.v;
    switch (cur.kind()) {
      case Kind::kNull:
        w.null();
        todo.pop_back();
        continue;
      case Kind::kBool:
        w.boolean(cur.boolean());
        todo.pop_back();
        continue;
      case Kind::kInt:
        w.integer(cur.integer());
        todo.pop_back();
        continue;
      case Kind::kUint:
        w.unsignedInteger(cur.unsignedInteger());
        todo.pop_back();
        continue;
      case Kind::kFloat:
        w.number(cur.number());
        todo.pop_back();
        continue;
      case Kind::kNumberText:
        w.written(cur.text());
        todo.pop_back();
        continue;
      case Kind::kString:
        w.string(cur.text());
        todo.pop_back();
        continue;
      case Kind::kArray: {
        auto el = cur.elements();
        if (item.next == 0) w.beginArray();
        if (item.next == el.size()) {
          w.endArray();
          todo.pop_back();
          continue;
        }
        NodeId child = el[item.next++];
        todo.push_back(Item{cur.at(child), 0});  // invalidates `item`
        continue;
      }
      case Kind::kObject: {
        auto ms = cur.members();
        if (item.next == 0) w.beginObject();
        if (item.next == ms.size()) {
          w.endObject();
          todo.pop_back();
          continue;
        }
        const Member& m = ms[item.next++];
        w.key(cur.key(m));
        todo.push_back(Item{cur.at(m.value), 0});  // invalidates `item`
        continue;
      }
    }
  }
}

}  // namespace rerev::codecs
