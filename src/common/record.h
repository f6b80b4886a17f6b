#pragma once
// Wire records. A record declares its members once, in a static `fields()`:
//
//   struct DiffHunk {
//     int64_t oldStart = 0;
//     ...
//     static constexpr auto fields() {
//       using R = DiffHunk;
//       return json::Fields{json::field("oldStart", &R::oldStart), ...};
//     }
//   };
//
// From that declaration come the lenient decoder (record_stream.h: exact key first, else
// without regard to letter case; unknown keys ignored; null leaves a member empty; a
// wrong JSON type fails the whole decode naming the member; integers refuse fractions,
// exponents and out-of-range numbers) and the ordered encoder here (declared order,
// omit-when-empty).
//
// Member types: bool, integers, double, std::string, json::Value (free JSON; numbers
// held as float64), json::RawJson, std::vector<T> (always written, [] when empty),
// std::optional<T> (absent/null <-> nullopt; an optional list tells null from []),
// std::map<std::string, T>, and nested records. Other types take part by providing
// `void writeJson(json::Writer&, const T&)` and
// `Status readJson(const json::Value&, T&, json::DecodePath&)` found by ADL; such a
// reader decodes the parts it holds with json::fromValue.
//
// Like json.h, this header sees json::Value only as declared (nlohmann/json_fwd.hpp), so
// that a unit that writes records of plain members does not compile the whole JSON library.
// What looks inside a value is in record.cpp, or in record_value.h (json::toValue); a header
// whose records hold a json::Value includes <nlohmann/json.hpp> itself.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/propagate.h"

namespace rerev::json {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // left out when empty (false, 0, "", empty list/map, nullopt)
  kEmbed = 1u << 1,      // a nested record whose members sit at this record's level
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = kNoFlags) {
  return Field<C, M>{key, member, flags};
}

// The member list a record's fields() returns: `return json::Fields{field(...), ...};`.
// A plain tuple of Field values, without std::tuple's converting constructors, whose
// constraints cost more to check than the rest of a record's decoder and encoder.
namespace fields_detail {
template <size_t I, class F>
struct Leaf {
  F field;
};
template <class Seq, class... F>
struct List;
template <size_t... I, class... F>
struct List<std::index_sequence<I...>, F...> : Leaf<I, F>... {
  constexpr explicit List(F... f) : Leaf<I, F>{f}... {}
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    (fn(static_cast<const Leaf<I, F>&>(*this).field), ...);
  }
};
template <size_t I, class F>
constexpr const F& leafAt(const Leaf<I, F>& leaf) {
  return leaf.field;
}
}  // namespace fields_detail

template <class... F>
struct Fields : fields_detail::List<std::index_sequence_for<F...>, F...> {
  static constexpr size_t kSize = sizeof...(F);
  constexpr Fields(F... f) : fields_detail::List<std::index_sequence_for<F...>, F...>(f...) {}
};
template <class... F>
Fields(F...) -> Fields<F...>;

// The I-th member of a record's field list.
template <size_t I, class... F>
constexpr const auto& fieldAt(const Fields<F...>& fs) {
  return fields_detail::leafAt<I>(fs);
}

template <class T>
concept Record = requires { T::fields(); };

// The dotted member path of the value being decoded, for error messages.
struct DecodePath {
  std::vector<std::string_view> parts;
  std::string text() const;
};

// A number that arrived is named with its literal only where an integer could not hold
// it (`withLiteral`): "the number 1.5" there, "a number" elsewhere. The message names the
// member path, the JSON type wanted and the one found: "filePath: expected a string,
// found a number".
Error typeError(const Value& got, std::string_view want, const DecodePath& path, bool withLiteral = false);
// The same message when what arrived is already spelled ("string", "number 1.5").
Error typeErrorText(std::string_view got, std::string_view want, const DecodePath& path);
const Value* findMember(const Value& object, std::string_view key);  // exact, else case-folded

// ---- writing ----

inline void writeJson(Writer& w, bool v) { w.boolean(v); }
inline void writeJson(Writer& w, const std::string& v) { w.string(v); }
inline void writeJson(Writer& w, std::string_view v) { w.string(v); }
inline void writeJson(Writer& w, const char* v) { w.string(v); }
inline void writeJson(Writer& w, double v) { w.number(v); }
inline void writeJson(Writer& w, float v) { w.number(v); }
inline void writeJson(Writer& w, const Value& v) { w.value(v); }
inline void writeJson(Writer& w, const RawJson& v) { w.raw(v.text); }
inline void writeJson(Writer& w, std::nullptr_t) { w.null(); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void writeJson(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else {
    w.unsignedInteger(static_cast<uint64_t>(v));
  }
}

template <Record T>
void writeJson(Writer& w, const T& v);

template <class T>
void writeJson(Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.null();
  } else {
    writeJson(w, *v);
  }
}

template <class T>
void writeJson(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& item : v) writeJson(w, item);
  w.endArray();
}

template <class T>
void writeJson(Writer& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, item] : v) {
    w.key(k);
    writeJson(w, item);
  }
  w.endObject();
}

// A free JSON member is empty when it is null, or an empty object, list or text.
bool isEmptyJson(const Value& v);

// The empty value a member marked omitempty is left out for: false, 0, "", and an
// empty list, map or absent pointer.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return isEmptyJson(v);
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <Record T>
void writeRecordMembers(Writer& w, const T& v) {
  T::fields().each([&](const auto& fd) {
    const auto& member = v.*(fd.member);
    if constexpr (Record<std::remove_cvref_t<decltype(member)>>) {
      if (fd.flags & kEmbed) {
        writeRecordMembers(w, member);
        return;
      }
    }
    if ((fd.flags & kOmitEmpty) && isEmptyValue(member)) return;
    w.key(fd.key);
    writeJson(w, member);
  });
}

template <Record T>
void writeJson(Writer& w, const T& v) {
  w.beginObject();
  writeRecordMembers(w, v);
  w.endObject();
}

// Encodes any supported value as compact JSON; fails on non-finite numbers.
template <class T>
Result<std::string> toText(const T& v, int indent = 0) {
  std::string out;
  Writer w(out, indent);
  writeJson(w, v);
  if (w.failed()) return fail(w.failure());
  return out;
}

template <class T>
Result<RawJson> toRaw(const T& v) {
  REREV_ASSIGN_OR_RETURN(auto t, toText(v));
  return RawJson{std::move(t)};
}

}  // namespace rerev::json
