#pragma once
// Decoding records straight from the token stream of a text, without building a value
// tree: the fast road for large parameter sets. The rule is the lenient one of
// record.h, applied to keys in text order: each key takes the
// member of that exact name, else the one equal without regard to letter case (Unicode
// simple folding); when keys repeat, the last counts; null leaves
// a member as it is. A value of the wrong JSON type is remembered (the first one in
// text order) and skipped, so the rest of the text is still read; the decode then fails
// with that error.
//
// Members of types that only know `readJson(const Value&, ...)` are built as a value
// first and handed to it. Values already parsed are decoded by the same decoder, fed
// with their tokens (`fromValue`), so there is one rule.
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_text_builder.h"
#include "common/json_tokens.h"
#include "common/propagate.h"
#include "common/record.h"

namespace rerev::json {

class StreamDecoder;

// One scalar token.
struct Scalar {
  // kDouble: `s` is the literal when the text was read (empty for a parsed value).
  // kHugeNumber: a number no double holds; `s` is its text.
  enum Kind { kNull, kBool, kInt, kUint, kDouble, kString, kHugeNumber } kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;

  static Scalar ofBool(bool v) { return Scalar{.kind = kBool, .b = v}; }
  static Scalar ofInt(int64_t v) { return Scalar{.kind = kInt, .i = v}; }
  static Scalar ofUint(uint64_t v) { return Scalar{.kind = kUint, .u = v}; }
  static Scalar ofDouble(double v) { return Scalar{.kind = kDouble, .d = v}; }
  static Scalar ofString(std::string_view v) { return Scalar{.kind = kString, .s = v}; }
  static Scalar ofHugeNumber(std::string_view text) { return Scalar{.kind = kHugeNumber, .s = text}; }
};

// How values of one type are taken in. `target` points at the member being filled.
struct SlotOps {
  void (*scalar)(void* target, const Scalar& s, StreamDecoder& d);
  void (*startObject)(void* target, StreamDecoder& d);
  void (*startArray)(void* target, StreamDecoder& d);
};

// Where the next value goes; no ops means the value is skipped.
struct Slot {
  const SlotOps* ops = nullptr;
  void* target = nullptr;
};

// An open object or array being filled.
struct Frame;
struct FrameOps {
  // Objects: the slot for the member `key`.
  Slot (*key)(Frame& f, std::string_view key, StreamDecoder& d);
  // Arrays: the slot for the next element.
  Slot (*element)(Frame& f, StreamDecoder& d);
};

struct Frame {
  const FrameOps* ops = nullptr;  // null: a skipped container
  void* target = nullptr;
  bool isArray = false;
  uint32_t keys = 0;  // records: the number of keys read so far
  std::string_view member;  // records: the key of the member being read, for messages
};

// The record-independent part of the decoder: the frame stack, skipping, the error.
class StreamDecoder final : public TokenSink {
 public:
  // `base` is the member path of the value being decoded, when it is part of a larger
  // value (for messages); it must outlive the decoder.
  explicit StreamDecoder(Slot root, const DecodePath* base = nullptr)
      : TokenSink(/*recordDecoder=*/true), root_(root), base_(base) {}

  void null() override;
  void boolean(bool b) override;
  void integer(int64_t i) override;
  void unsignedInteger(uint64_t u) override;
  void number(double d) override;
  // The text tells the literal -0, an integer, from -0.0 or -0e0, which are not.
  void numberWithText(double d, std::string_view text) override;
  void string(std::string_view s) override;
  void startObject() override;
  void key(std::string_view k) override;
  void endObject() override;
  void startArray() override;
  void endArray() override;
  // The members of an object whose text is being built may come from the text.
  bool membersFromText(std::string_view rest, int depthLeft, TextTaken& taken) override;
  // A number no double holds: a skipped member takes it; any member that reads it fails
  // the decode as a value of the wrong type, and the rest of the text is still read.
  bool numberBeyondRange(std::string_view text) override;

  // The outcome once every token has been fed.
  const Status& status() const { return status_; }

  // ---- for the slot operations ----
  void push(const FrameOps* ops, void* target, bool isArray) { stack_.push_back(Frame{ops, target, isArray, 0, {}}); }
  void pushSkipped(bool isArray) { stack_.push_back(Frame{nullptr, nullptr, isArray, 0, {}}); }
  // Objects of one shape mostly repeat their keys in one order (the elements of a
  // list, above all): the member index the k-th key of the last object at this depth
  // matched is tried first. Null when there is no room to remember it.
  uint8_t* keyHint(const Frame& f) {
    const size_t depth = stack_.size() - 1;
    if (f.keys >= kHintedKeys) return nullptr;
    if (hints_.size() <= depth) hints_.resize(depth + 1, HintRow{});
    return &hints_[depth][f.keys];
  }
  // Records the first type error: `got` is what arrived ("string", "number 1.5", ...).
  void typeMismatch(std::string_view got, std::string_view want);
  // A number is named with its literal only when `withLiteral` (an integer could not
  // hold it).
  void typeMismatch(const Scalar& got, std::string_view want, bool withLiteral = false);
  // Records a number beyond the double range read by a member that holds any number
  // (a float64, or a free JSON value).
  void numberBeyondFloat(std::string_view text);
  void fail(Error e);
  bool failed() const { return !status_; }
  // The dotted member path of the value being read.
  DecodePath path() const;
  // Starts building a value tree from the container just opened; `finish` receives the
  // whole value once it is closed.
  using FinishValue = void (*)(void* target, Value&& v, StreamDecoder& d);
  void buildValue(void* target, bool floatNumbers, FinishValue finish, bool isArray);
  // Starts the compact text of the container just opened, as json::Writer would write
  // its value (TextBuilder); `finish` receives the builder once the container is closed.
  // One builder serves every such value of the decode.
  using FinishText = void (*)(void* target, TextBuilder& text, StreamDecoder& d);
  void buildText(void* target, bool floatNumbers, FinishText finish, bool isArray);

 private:
  Slot nextSlot();
  void scalar(const Scalar& s);
  void closeBuilt(bool isArray);  // a container closed while a value or its text is being built

  static constexpr uint32_t kHintedKeys = 32;
  using HintRow = std::array<uint8_t, kHintedKeys>;

  Slot root_;
  const DecodePath* base_;
  std::vector<Frame> stack_;
  std::vector<HintRow> hints_;  // by depth
  Slot pending_;  // set by a key: where that member's value goes
  Status status_;
  // While a value tree or a value's text is being built every token goes to it
  // (`capture_`, one of the two builders).
  TokenSink* capture_ = nullptr;
  std::unique_ptr<ValueBuilder> builder_;
  std::unique_ptr<TextBuilder> text_;
  void* builderTarget_ = nullptr;
  FinishValue builderFinish_ = nullptr;
  FinishText textFinish_ = nullptr;
};

template <class T>
struct SlotTraits;

template <class T>
Slot slotOf(T& target) {
  return Slot{&SlotTraits<T>::kOps, &target};
}

namespace stream_detail {

template <const char* Want>
void objectMismatch(void*, StreamDecoder& d) {
  d.typeMismatch("object", Want);
  d.pushSkipped(false);
}
template <const char* Want>
void arrayMismatch(void*, StreamDecoder& d) {
  d.typeMismatch("array", Want);
  d.pushSkipped(true);
}

inline constexpr char kBoolName[] = "bool";
inline constexpr char kStringName[] = "string";
inline constexpr char kFloatName[] = "float64";
inline constexpr char kArrayName[] = "array";
inline constexpr char kObjectName[] = "object";

Value scalarValue(const Scalar& s, bool floatNumbers);
void takeInteger(const Scalar& s, int64_t min, uint64_t max, const char* typeName, int64_t& si, uint64_t& ui,
                 bool& set, StreamDecoder& d);

// Finds the member of record `obj` for `key` (embedded records included): exact
// pass first when `exact`, else the case-folded one.
template <Record T>
bool findMemberSlot(T& obj, std::string_view key, bool exact, Slot& out, std::string_view& matched);

bool keyMatches(std::string_view fieldKey, std::string_view key, bool exact);

template <Record T>
bool findMemberSlot(T& obj, std::string_view key, bool exact, Slot& out, std::string_view& matched) {
  bool found = false;
  T::fields().each([&](const auto& fd) {
    if (found) return;
    auto& member = obj.*(fd.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (Record<M>) {
      if (fd.flags & kEmbed) {
        found = findMemberSlot(member, key, exact, out, matched);
        return;
      }
    }
    if (keyMatches(fd.key, key, exact)) {
      out = slotOf(member);
      matched = fd.key;
      found = true;
    }
  });
  return found;
}

// The members of record T as a table, so that a key can be tried against the member
// expected next before the others are searched.
template <Record T>
struct MemberTable {
  struct Entry {
    std::string_view key;
    Slot (*slot)(void* obj);  // null for an embedded record
    bool (*findEmbedded)(void* obj, std::string_view key, bool exact, Slot& out, std::string_view& matched);
  };
  static constexpr size_t kSize = decltype(T::fields())::kSize;

  template <size_t I>
  static Slot slotAt(void* obj) {
    constexpr auto f = fieldAt<I>(T::fields());
    return slotOf(static_cast<T*>(obj)->*(f.member));
  }
  template <size_t I>
  static bool findAt(void* obj, std::string_view key, bool exact, Slot& out, std::string_view& matched) {
    constexpr auto f = fieldAt<I>(T::fields());
    return findMemberSlot(static_cast<T*>(obj)->*(f.member), key, exact, out, matched);
  }
  template <size_t I>
  static constexpr Entry entry() {
    constexpr auto f = fieldAt<I>(T::fields());
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    if constexpr (Record<M>) {
      if constexpr ((f.flags & kEmbed) != 0) return Entry{f.key, nullptr, &findAt<I>};
    }
    return Entry{f.key, &slotAt<I>, nullptr};
  }
  template <size_t... I>
  static constexpr std::array<Entry, kSize> entries(std::index_sequence<I...>) {
    return {entry<I>()...};
  }
  static constexpr std::array<Entry, kSize> kEntries = entries(std::make_index_sequence<kSize>{});
};

// Key equality without a library call for the short keys records have.
inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  return a == b;
}

template <Record T>
Slot recordKey(Frame& f, std::string_view key, StreamDecoder& d) {
  const auto& table = MemberTable<T>::kEntries;
  const size_t n = table.size();
  uint8_t* hint = d.keyHint(f);
  ++f.keys;
  if (hint != nullptr && *hint < n) {
    const auto& e = table[*hint];
    if (e.slot != nullptr && sameKey(e.key, key)) {
      f.member = e.key;
      return e.slot(f.target);
    }
  }
  for (bool exact : {true, false}) {
    for (size_t i = 0; i < n; ++i) {
      const auto& e = table[i];
      Slot out;
      std::string_view matched;
      if (e.slot == nullptr) {
        if (!e.findEmbedded(f.target, key, exact, out, matched)) continue;
      } else {
        if (exact ? !sameKey(e.key, key) : !keyMatches(e.key, key, false)) continue;
        out = e.slot(f.target);
        matched = e.key;
      }
      if (hint != nullptr && i < 256) *hint = static_cast<uint8_t>(i);
      f.member = matched;
      return out;
    }
  }
  return Slot{};  // unknown keys are ignored
}

template <class T>
Slot vectorElement(Frame& f, StreamDecoder&) {
  auto& v = *static_cast<std::vector<T>*>(f.target);
  v.emplace_back();
  return slotOf(v.back());
}

template <class T>
Slot mapKey(Frame& f, std::string_view key, StreamDecoder&) {
  auto& m = *static_cast<std::map<std::string, T>*>(f.target);
  T& item = m[std::string(key)];
  item = T{};  // a repeated key starts again from an empty value
  return slotOf(item);
}

// Types read through `readJson(const Value&, T&, DecodePath&)`.
template <class T>
void finishByValue(void* target, Value&& v, StreamDecoder& d) {
  DecodePath p = d.path();
  if (auto st = readJson(v, *static_cast<T*>(target), p); !st) d.fail(st.error());
}

}  // namespace stream_detail

// ---- scalars, free JSON and raw JSON (their operations are in the .cpp) ----

template <>
struct SlotTraits<bool> {
  static const SlotOps kOps;
};
template <>
struct SlotTraits<std::string> {
  static const SlotOps kOps;
};
template <>
struct SlotTraits<double> {
  static const SlotOps kOps;
};
// Free JSON: numbers held as float64.
template <>
struct SlotTraits<Value> {
  static const SlotOps kOps;
};
template <>
struct SlotTraits<RawJson> {
  static const SlotOps kOps;
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct SlotTraits<T> {
  static constexpr bool kSigned = std::is_signed_v<T>;
  static constexpr const char* kName = kSigned ? (sizeof(T) == 8 ? "int64" : "int") : (sizeof(T) == 8 ? "uint64" : "uint");
  static void scalar(void* t, const Scalar& s, StreamDecoder& d) {
    int64_t si = 0;
    uint64_t ui = 0;
    bool set = false;
    stream_detail::takeInteger(s, kSigned ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0,
                               static_cast<uint64_t>(std::numeric_limits<T>::max()), kName, si, ui, set, d);
    if (set) *static_cast<T*>(t) = kSigned ? static_cast<T>(si) : static_cast<T>(ui);
  }
  static void object(void*, StreamDecoder& d) {
    d.typeMismatch("object", kName);
    d.pushSkipped(false);
  }
  static void array(void*, StreamDecoder& d) {
    d.typeMismatch("array", kName);
    d.pushSkipped(true);
  }
  static constexpr SlotOps kOps{&scalar, &object, &array};
};

// ---- types read from a value ----

namespace stream_detail {
template <class T>
struct IsContainer : std::false_type {};
template <class T>
struct IsContainer<std::optional<T>> : std::true_type {};
template <class T>
struct IsContainer<std::vector<T>> : std::true_type {};
template <class T>
struct IsContainer<std::map<std::string, T>> : std::true_type {};
}  // namespace stream_detail

// Types of their own that only know how to read themselves from a value.
template <class T>
concept ReadFromValue = !Record<T> && !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string> &&
                        !std::is_same_v<T, Value> && !std::is_same_v<T, RawJson> &&
                        !stream_detail::IsContainer<T>::value && requires(const Value& v, T& out, DecodePath& p) {
                          { readJson(v, out, p) } -> std::same_as<Status>;
                        };

template <ReadFromValue T>
struct SlotTraits<T> {
  static void scalar(void* t, const Scalar& s, StreamDecoder& d) {
    if (s.kind == Scalar::kNull) return;  // null members are left alone, as for records
    if (s.kind == Scalar::kHugeNumber) return d.numberBeyondFloat(s.s);
    stream_detail::finishByValue<T>(t, stream_detail::scalarValue(s, false), d);
  }
  static void object(void* t, StreamDecoder& d) { d.buildValue(t, false, &stream_detail::finishByValue<T>, false); }
  static void array(void* t, StreamDecoder& d) { d.buildValue(t, false, &stream_detail::finishByValue<T>, true); }
  static constexpr SlotOps kOps{&scalar, &object, &array};
};

// ---- containers and records ----

template <class T>
struct SlotTraits<std::optional<T>> {
  static void scalar(void* t, const Scalar& s, StreamDecoder& d) {
    if (s.kind == Scalar::kNull) return;
    auto& o = *static_cast<std::optional<T>*>(t);
    o.emplace();
    SlotTraits<T>::kOps.scalar(&*o, s, d);
  }
  static void object(void* t, StreamDecoder& d) {
    auto& o = *static_cast<std::optional<T>*>(t);
    o.emplace();
    SlotTraits<T>::kOps.startObject(&*o, d);
  }
  static void array(void* t, StreamDecoder& d) {
    auto& o = *static_cast<std::optional<T>*>(t);
    o.emplace();
    SlotTraits<T>::kOps.startArray(&*o, d);
  }
  static constexpr SlotOps kOps{&scalar, &object, &array};
};

template <class T>
struct SlotTraits<std::vector<T>> {
  static constexpr FrameOps kFrame{nullptr, &stream_detail::vectorElement<T>};
  static void scalar(void*, const Scalar& s, StreamDecoder& d) {
    if (s.kind != Scalar::kNull) d.typeMismatch(s, "array");
  }
  static void array(void* t, StreamDecoder& d) {
    static_cast<std::vector<T>*>(t)->clear();
    d.push(&kFrame, t, true);
  }
  static constexpr SlotOps kOps{&scalar, &stream_detail::objectMismatch<stream_detail::kArrayName>, &array};
};

template <class T>
struct SlotTraits<std::map<std::string, T>> {
  static constexpr FrameOps kFrame{&stream_detail::mapKey<T>, nullptr};
  static void scalar(void*, const Scalar& s, StreamDecoder& d) {
    if (s.kind != Scalar::kNull) d.typeMismatch(s, "object");
  }
  static void object(void* t, StreamDecoder& d) { d.push(&kFrame, t, false); }
  static constexpr SlotOps kOps{&scalar, &object, &stream_detail::arrayMismatch<stream_detail::kObjectName>};
};

template <Record T>
struct SlotTraits<T> {
  static constexpr FrameOps kFrame{&stream_detail::recordKey<T>, nullptr};
  static void scalar(void*, const Scalar& s, StreamDecoder& d) {
    if (s.kind != Scalar::kNull) d.typeMismatch(s, "object");
  }
  static void object(void* t, StreamDecoder& d) { d.push(&kFrame, t, false); }
  static constexpr SlotOps kOps{&scalar, &object, &stream_detail::arrayMismatch<stream_detail::kObjectName>};
};

// The token handlers that run for nearly every token, here so that the reader can
// inline them.
inline Slot StreamDecoder::nextSlot() {
  if (stack_.empty()) {
    Slot s = root_;
    root_ = Slot{};
    return s;
  }
  Frame& top = stack_.back();
  if (top.isArray) return top.ops ? top.ops->element(top, *this) : Slot{};
  Slot s = pending_;
  pending_ = Slot{};
  return s;
}

inline void StreamDecoder::scalar(const Scalar& s) {
  Slot slot = nextSlot();
  if (slot.ops != nullptr) slot.ops->scalar(slot.target, s, *this);
}

inline void StreamDecoder::integer(int64_t i) {
  if (capture_ != nullptr) return capture_->integer(i);
  scalar(Scalar::ofInt(i));
}

inline void StreamDecoder::string(std::string_view v) {
  if (capture_ != nullptr) return capture_->string(v);
  scalar(Scalar::ofString(v));
}

inline void StreamDecoder::startObject() {
  if (capture_ != nullptr) return capture_->startObject();
  Slot slot = nextSlot();
  if (slot.ops == nullptr) return pushSkipped(false);
  slot.ops->startObject(slot.target, *this);
}

inline void StreamDecoder::key(std::string_view k) {
  if (capture_ != nullptr) return capture_->key(k);
  Frame& top = stack_.back();
  pending_ = top.ops ? top.ops->key(top, k, *this) : Slot{};
}

inline void StreamDecoder::endObject() {
  if (capture_ != nullptr) return closeBuilt(false);
  stack_.pop_back();
}

inline void StreamDecoder::endArray() {
  if (capture_ != nullptr) return closeBuilt(true);
  stack_.pop_back();
}

// Reads `text` into `out` by the lenient rule, in one pass. A syntax error wins over a
// type error wherever each is, as when the whole text is checked before decoding.
template <class T>
Status decodeInto(std::string_view text, T& out) {
  StreamDecoder decoder(slotOf(out));
  REREV_RETURN_IF_ERROR(scan(text, decoder));
  return decoder.status();
}

// feedTokens for a sink whose type is known, so that a record decoder's handlers
// inline here.
template <class Sink>
void feedValueTokens(const Value& v, Sink& sink) {
  // One entry per open container: its iteration state. Deep values (up to kMaxDepth)
  // must not recurse.
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> stack;
  const Value* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
          sink.null();
          break;
        case Value::value_t::boolean:
          sink.boolean(cur->get<bool>());
          break;
        case Value::value_t::number_integer:
          sink.integer(cur->get<int64_t>());
          break;
        case Value::value_t::number_unsigned: {
          // The stream calls a number unsigned only above INT64_MAX.
          const auto u = cur->get<uint64_t>();
          if (u <= static_cast<uint64_t>(INT64_MAX)) {
            sink.integer(static_cast<int64_t>(u));
          } else {
            sink.unsignedInteger(u);
          }
          break;
        }
        case Value::value_t::number_float:
          sink.number(cur->get<double>());
          break;
        case Value::value_t::string:
          sink.string(cur->get_ref<const std::string&>());
          break;
        case Value::value_t::binary:
          sink.null();
          break;
        case Value::value_t::object:
          sink.startObject();
          stack.push_back(Open{cur, cur->cbegin()});
          break;
        case Value::value_t::array:
          sink.startArray();
          stack.push_back(Open{cur, cur->cbegin()});
          break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        sink.endObject();
      } else {
        sink.endArray();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) sink.key(top.next.key());
    cur = &*top.next;
    ++top.next;
  }
}


// Decodes a value already parsed by the same rule: its tokens feed the decoder. `at`
// is the member path where the value sits inside a larger one, for messages.
template <class T>
Status fromValue(const Value& v, T& out, const DecodePath& at = DecodePath{}) {
  if constexpr (ReadFromValue<T>) {
    if (v.is_null()) return {};
    DecodePath p = at;
    return readJson(v, out, p);
  } else {
    StreamDecoder decoder(slotOf(out), &at);
    feedValueTokens(v, decoder);
    return decoder.status();
  }
}

// Parses and decodes a text; empty text fails as the JSON reader fails it.
template <class T>
Result<T> decode(std::string_view text) {
  T out{};
  REREV_RETURN_IF_ERROR(decodeInto(text, out));
  return out;
}

}  // namespace rerev::json
