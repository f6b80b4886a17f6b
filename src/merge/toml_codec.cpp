// TOML through toml++: integers stay 64-bit, floats doubles, and dates, times and
// date-times keep their kind as binary values of the generic tree.
#include <toml++/toml.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "merge/tree_codecs.h"

namespace rerev::merge {
namespace {

// Streams the toml++ value into its TOML text and keeps those bytes, with the kind as the binary
// subtype. The date 2024-05-01 becomes ten bytes with subtype 1, so a resolver compares dates as
// plain bytes and timeNode can parse them again when writing.
template <class T>
json::Value timeValue(TomlTimeKind kind, const T& t) {
  std::ostringstream os;
  os << t;
  std::string s = os.str();
  return json::Value::binary(std::vector<uint8_t>(s.begin(), s.end()), static_cast<uint8_t>(kind));
}

// Copies a toml++ node into the generic tree by recursion. The root table has depth 0, so a value
// at depth 512 is still read and one at 513 fails. An error in a child is returned at once and the
// partly built parent is dropped.
Result<json::Value> fromNode(const toml::node& n, int depth) {
  if (depth > 512) return fail("toml: document nests too deep");
  if (auto t = n.as_table()) {
    json::Value out = json::Value::object();
    for (const auto& [k, child] : *t) {
      auto v = fromNode(child, depth + 1);
      if (!v) return v;
      out[std::string(k.str())] = std::move(*v);
    }
    return out;
  }
  if (auto a = n.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : *a) {
      auto v = fromNode(child, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (auto s = n.as_string()) return json::Value(s->get());
  if (auto i = n.as_integer()) return json::Value(static_cast<int64_t>(i->get()));
  if (auto f = n.as_floating_point()) return json::Value(f->get());
  if (auto b = n.as_boolean()) return json::Value(b->get());
  if (auto d = n.as_date()) return timeValue(TomlTimeKind::kDate, d->get());
  if (auto t = n.as_time()) return timeValue(TomlTimeKind::kTime, t->get());
  if (auto dt = n.as_date_time()) {
    // toml++ has one type for both kinds of date-time, so the presence of an offset picks the
    // subtype: 2024-05-01T10:00:00 is local, and the same text with a trailing Z is an offset
    // date-time.
    return timeValue(dt->get().is_local() ? TomlTimeKind::kLocalDateTime : TomlTimeKind::kOffsetDateTime, dt->get());
  }
  return fail("toml: unsupported value");
}

// Declared ahead because the recursion is mutual: put calls these two for the members of a table
// or array, and both call put again.
Result<bool> insertInto(toml::table& table, const std::string& key, const json::Value& v, int depth);
Result<bool> pushInto(toml::array& array, const json::Value& v, int depth);

// A date or time read back from its TOML text.
Result<bool> timeNode(const json::Value& v, std::optional<toml::date>& d, std::optional<toml::time>& t,
                      std::optional<toml::date_time>& dt) {
  const auto& b = v.get_binary();
  std::string text(b.begin(), b.end());
  try {
    // The text is parsed as the value of a throwaway key, so toml++ checks it. The form of the
    // text decides which optional is filled, and the binary subtype is not consulted. Text such as
    // 12 parses as an integer and ends in the failing branch.
    auto doc = toml::parse("v = " + text);
    const toml::node* n = doc.get("v");
    if (n == nullptr) return fail("toml: cannot write " + text);
    if (auto x = n->as_date()) d = x->get();
    else if (auto y = n->as_time()) t = y->get();
    else if (auto z = n->as_date_time()) dt = z->get();
    else return fail("toml: cannot write " + text);
  } catch (const toml::parse_error& e) {
    return fail(std::string("toml: ") + std::string(e.description()));
  }
  return true;
}

// Turns one generic value into a toml++ node and hands it to the sink, a generic callable, so the
// same switch serves tables and arrays. A container is built in a local variable and reaches the
// sink only after its members succeeded; a failure therefore never attaches a half-filled table.
template <class Sink>
Result<bool> put(Sink&& sink, const json::Value& v, int depth) {
  if (depth > 512) return fail("toml: document nests too deep");
  switch (v.type()) {
    case json::Value::value_t::null:
      return fail("toml: a null value cannot be written");
    case json::Value::value_t::boolean:
      sink(toml::value<bool>(v.get<bool>()));
      return true;
    case json::Value::value_t::number_integer:
      sink(toml::value<int64_t>(v.get<int64_t>()));
      return true;
    case json::Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // nlohmann's parser stores non-negative integers as unsigned, so ordinary numbers pass here
      // too. TOML integers are signed 64-bit: 9223372036854775807 is written, while
      // 9223372036854775808 would turn negative in the cast and is refused.
      if (u > static_cast<uint64_t>(INT64_MAX)) return fail("toml: integer " + std::to_string(u) + " is out of range");
      sink(toml::value<int64_t>(static_cast<int64_t>(u)));
      return true;
    }
    case json::Value::value_t::number_float:
      sink(toml::value<double>(v.get<double>()));
      return true;
    case json::Value::value_t::string:
      sink(toml::value<std::string>(v.get<std::string>()));
      return true;
    case json::Value::value_t::binary: {
      std::optional<toml::date> d;
      std::optional<toml::time> t;
      std::optional<toml::date_time> dt;
      auto st = timeNode(v, d, t, dt);
      if (!st) return st;
      // After a successful timeNode exactly one of the three optionals is set, so the sink runs
      // once.
      if (d) sink(toml::value<toml::date>(*d));
      if (t) sink(toml::value<toml::time>(*t));
      if (dt) sink(toml::value<toml::date_time>(*dt));
      return true;
    }
    case json::Value::value_t::object: {
      toml::table table;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto st = insertInto(table, it.key(), it.value(), depth + 1);
        if (!st) return st;
      }
      sink(std::move(table));
      return true;
    }
    case json::Value::value_t::array: {
      toml::array array;
      for (const auto& item : v) {
        auto st = pushInto(array, item, depth + 1);
        if (!st) return st;
      }
      sink(std::move(array));
      return true;
    }
    default:
      return fail("toml: unsupported value");
  }
}

Result<bool> insertInto(toml::table& table, const std::string& key, const json::Value& v, int depth) {
  return put([&](auto&& node) { table.insert_or_assign(key, std::forward<decltype(node)>(node)); }, v, depth);
}

Result<bool> pushInto(toml::array& array, const json::Value& v, int depth) {
  return put([&](auto&& node) { array.push_back(std::forward<decltype(node)>(node)); }, v, depth);
}

}  // namespace

Result<json::Value> decodeToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return fromNode(table, 0);
  } catch (const toml::parse_error& e) {
    // This handler has to stand before the one for std::exception, from which parse_error derives;
    // otherwise the line and column would be lost.
    std::ostringstream os;
    os << "toml: " << e.description() << " at line " << e.source().begin.line << ", column "
       << e.source().begin.column;
    return fail(os.str());
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
}

Result<std::string> encodeToml(const json::Value& v) {
  if (!v.is_object()) return fail("toml: the top level must be a table");
  toml::table table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Starts at depth 1 because the top-level table counts as 0, the same counting as in fromNode,
    // so a tree that decodes within the limit also encodes within it.
    auto st = insertInto(table, it.key(), it.value(), 1);
    if (!st) return std::unexpected(st.error());
  }
  std::ostringstream os;
  try {
    os << toml::toml_formatter(table);
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
  std::string out = os.str();
  // Adds the final line feed only when the formatter left it out; an empty output stays empty.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace rerev::merge
