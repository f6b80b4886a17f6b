#pragma once
// Tolerant readers of loose JSON objects: the parameters and results of the DIF and
// agent runtimes, and the objects they decode from their database columns. None of
// them fails: a missing key, a null, or a value of another kind gives a default or a
// conversion, and the caller decides what an empty result means.
//
// An absent object (null) reads as an empty object, and a key whose value is null
// reads exactly like a missing key. Results are copies; the defaults are new values.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace rerev::dif {

using Object = json::Value;

// The member object; a value of another kind goes through its JSON text, so only a
// value whose JSON form is an object gives a non-empty result.
Object nestedMap(const Object& obj, std::string_view key);
// The member list (written as [] when empty, never null); anything else gives [].
json::Value arrayMap(const Object& obj, std::string_view key);
// The member's text form, trimmed; empty when absent.
std::string stringMap(const Object& obj, std::string_view key);
// An integer as itself, a double truncated toward zero, anything else scanned from its
// text form for a leading decimal integer; 0 when nothing is readable.
int64_t intMap(const Object& obj, std::string_view key);
// A number as its double, anything else scanned for a leading floating-point number;
// 0 when nothing is readable. Never NaN or infinite.
double numberMap(const Object& obj, std::string_view key);
// A boolean as itself; otherwise true exactly when the untrimmed text form is "true" in
// any letter case.
bool boolMap(const Object& obj, std::string_view key);

// The objects of a list, in order: objects as they are, a null element as an absent
// object (null), every other element dropped. Never null.
json::Value toMapSlice(const json::Value& list);
// The value's text form, trimmed; the fallback when the value is null or that is empty.
std::string stringOr(const json::Value& v, std::string_view fallback);
// The first text that is not blank, trimmed; empty when there is none.
std::string chooseNonEmpty(std::initializer_list<std::string_view> texts);
// Values that carry something: non-empty objects and lists, non-blank texts, any
// number or boolean. Nulls do not count.
int64_t countNonEmptyMapValues(const Object& obj);
// The client of an agent: the session's "clientId", else the room's "roomKey", else
// "zenk".
std::string safeClientId(const Object& agentSession, const Object& room);

// The text form of a value: a text itself, integers in decimal, doubles as %v writes them,
// booleans "true"/"false", objects and lists their compact JSON.
std::string textForm(const json::Value& v);

// Whether the value is an object with at least one member.
bool hasMembers(const json::Value& v);

}  // namespace rerev::dif
