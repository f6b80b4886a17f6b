#pragma once
// Records as free JSON values: the part of the record coders that needs the whole JSON
// library, kept out of record.h so that units which only write records do not compile it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/free_object.h"
#include "common/json.h"
#include "common/propagate.h"
#include "common/record.h"

namespace rerev::json {

namespace value_detail {

// A value as writing it and reading the text back gives it: numbers as the reader reads
// their written form (an integral float64 is an integer again), texts with invalid UTF-8
// as the writer mends them. Fails where the writer fails (a non-finite number).
Result<Value> asWritten(const Value& v);
// A text, or a float64, as it reads back once written.
Result<Value> asWritten(std::string_view text);
Result<Value> asWritten(double d);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// The types built straight into a value; any other type (one with a writer of its own)
// makes its record go through its text.
template <class T>
constexpr bool direct();

template <class T>
constexpr bool directMembers() {
  bool all = true;
  T::fields().each([&](const auto& fd) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(fd.member))>;
    all = all && direct<M>();
  });
  return all;
}

template <class T>
constexpr bool direct() {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
                std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, Value> || std::is_same_v<T, FreeObject>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return direct<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (IsVector<T>::value || IsOptional<T>::value) {
    return direct<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return direct<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return directMembers<T>();
  } else {
    return false;
  }
}

template <class T>
Status put(Value& out, const T& v);

template <Record T>
Status putMembers(Value& out, const T& v) {
  Status st = ok();
  T::fields().each([&](const auto& fd) {
    if (!st) return;
    const auto& member = v.*(fd.member);
    if constexpr (Record<std::remove_cvref_t<decltype(member)>>) {
      if (fd.flags & kEmbed) {
        st = putMembers(out, member);
        return;
      }
    }
    if ((fd.flags & kOmitEmpty) && isEmptyValue(member)) return;
    st = put(out[std::string(fd.key)], member);  // a repeated key: the last one counts, as on reading
  });
  return st;
}

template <class T>
Status put(Value& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    REREV_ASSIGN_OR_RETURN(out, asWritten(static_cast<double>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<int64_t>(v);
    } else if (static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v);  // the reader reads it as a signed integer
    } else {
      out = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    REREV_ASSIGN_OR_RETURN(out, asWritten(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out = nullptr;
  } else if constexpr (std::is_same_v<T, Value>) {
    REREV_ASSIGN_OR_RETURN(out, asWritten(v));
  } else if constexpr (std::is_same_v<T, FreeObject>) {
    if (v.value.is_object()) {
      REREV_ASSIGN_OR_RETURN(out, asWritten(v.value));
    } else {
      out = nullptr;
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      out = nullptr;
    } else {
      return put(out, *v);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out = nullptr;
    } else {
      return put(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) REREV_RETURN_IF_ERROR(put(items[i], v[i]));
  } else if constexpr (IsTextMap<T>::value) {
    out = Value::object();
    for (const auto& [k, item] : v) {
      REREV_ASSIGN_OR_RETURN(Value key, asWritten(std::string_view(k)));
      REREV_RETURN_IF_ERROR(put(out[key.template get_ref<const std::string&>()], item));
    }
  } else {
    static_assert(Record<T>, "a type without a direct form goes through its text");
    out = Value::object();
    return putMembers(out, v);
  }
  return ok();
}

}  // namespace value_detail

// A record (or anything writable) as a json::Value: the value that reading its written
// text would give, built from its members without the text where every member's type
// allows (records, lists, optionals, maps, pointers, scalars, free values); a type with a
// writer of its own goes through its text. Record member order is lost: use only where
// the value is written again as a mapping.
template <class T>
Result<Value> toValue(const T& v) {
  if constexpr (value_detail::direct<T>()) {
    Value out;
    REREV_RETURN_IF_ERROR(value_detail::put(out, v));
    return out;
  } else {
    REREV_ASSIGN_OR_RETURN(auto t, toText(v));
    return parse(t);
  }
}

}  // namespace rerev::json
