/*
 * Keeps a task record in one of two forms, compact JSON text with the positions of a few members,
 * or a parsed object, and brings records to a normal form of status, completion time and subtasks.
 * A record built from text stays text while spans answer the question asked; the first access that
 * needs the object parses it, and the record does not go back to text. Normalising a list tries an
 * edit of the text first and falls back to the object. Branch health is a typed value beside the
 * object, with a null under its key, and is joined in when the record is written.
 */
#include "tasks/task_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_text_builder.h"
#include "common/json_tokens.h"
#include "common/record.h"
#include "common/text.h"

namespace rerev::tasks {
namespace {

// "pending" and "completed" are left out on purpose: normalizeLifecycleStatus maps them to "ready"
// and "done", so a record that still holds one of them counts as not normalised.
constexpr std::array<std::string_view, 10> kLifecycleStatuses = {
    "ready", "proposed", "claimed", "in_progress", "blocked", "review", "verify", "done", "reopened", "abandoned"};

// These statuses outlive a change of holder: statusAfterUnclaim and statusWhileHeld return them
// unchanged instead of computing a new one.
bool holdsItsStatus(std::string_view status) {
  return status == "blocked" || status == "verify" || status == "review";
}

// The completion time as a record holds it: none when absent or null, an integer
// unchanged, a float truncated, anything else 0.
std::optional<int64_t> existingCompletion(const json::Value& object) {
  auto it = object.find("completedAt");
  if (it == object.end() || it->is_null()) return std::nullopt;
  // A value that is neither a number nor null becomes 0, which completedAtForStatus treats as no
  // usable time, so a done task with "completedAt": true gets `now`.
  if (auto n = truncatedInteger(*it)) return n;
  return 0;
}

// Steps 1 to 3 of the normalisation on one object (a task or a subtask).
void normalizeStatusAndCompletion(json::Value& object, int64_t now) {
  std::string status = normalizeLifecycleStatus(stringField(object, "status"), "ready");
  auto completed = completedAtForStatus(status, existingCompletion(object), now);
  object["status"] = std::move(status);
  if (completed) {
    object["completedAt"] = *completed;
  } else {
    // Only "done" keeps a completion time, so a reopened task loses its old one and gets a fresh
    // time when it is done again.
    object.erase("completedAt");
  }
}

// The read-only counterpart of normalizeStatusAndCompletion: true only where that function would
// have nothing of substance to change. The two must agree, or records would be rewritten
// needlessly or left unnormalised.
bool statusAndCompletionNormalized(const json::Value& object) {
  auto st = object.find("status");
  if (st == object.end() || !st->is_string()) return false;
  const auto& status = st->get_ref<const std::string&>();
  if (normalizeLifecycleStatus(status, "ready") != status) return false;
  auto done = object.find("completedAt");
  if (status != "done") return done == object.end();
  if (done == object.end() || !done->is_number()) return false;
  // A float with a whole value passes, since numbers parsed from a record's text may be floats:
  // 1700.0 is accepted, 1700.5 is not.
  if (done->is_number_float()) {
    double d = done->get<double>();
    if (d != std::trunc(d)) return false;
  }
  auto n = truncatedInteger(*done);
  return n && *n > 0;
}

// Rebuilds the list instead of erasing from it: elements that are not objects are dropped, the
// others keep their order. A missing or non-list "subtasks" becomes an empty list, so later code
// can count on finding one.
void normalizeSubtasks(json::Value& object, int64_t now) {
  auto it = object.find("subtasks");
  json::Value list = json::Value::array();
  if (it != object.end() && it->is_array()) {
    for (auto& item : *it) {
      if (!item.is_object()) continue;
      normalizeStatusAndCompletion(item, now);
      list.push_back(std::move(item));
    }
  }
  object["subtasks"] = std::move(list);
}

// ---- records held as text ----

std::string_view spanText(const std::string& text, const json::MemberSpan& span) { return span.of(text); }

// The text form of a member held as text when it needs no reading: "" when absent or
// null, a text without escapes as itself; none otherwise.
std::optional<std::string_view> plainText(std::string_view value, bool present) {
  // The unquoted text null is JSON null; the string "null" still has its quotes here and takes the
  // next branch.
  if (!present || value == "null") return std::string_view();
  // With no backslash the characters between the quotes are the value itself, so a view into the
  // record's text is enough. It is valid only as long as that text is.
  if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos) {
    return value.substr(1, value.size() - 2);
  }
  return std::nullopt;
}

// A number as the writer wrote it; none for any other value.
std::optional<double> numberText(std::string_view value) {
  // The check of the first character keeps out strings, literals and lists before from_chars sees
  // them; the end check below refuses a number followed by anything else.
  if (value.empty() || !(value.front() == '-' || (value.front() >= '0' && value.front() <= '9'))) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), d);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return d;
}

// Whether every element of a "subtasks" list text is an object normalised on its own.
bool subtaskListNormalized(std::string_view value) {
  // The empty list is answered without parsing; any other list is parsed in full, but only to be
  // checked, and the record stays text.
  if (value == "[]") return true;
  auto list = json::parse(value);
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_object() || !statusAndCompletionNormalized(item)) return false;
  }
  return true;
}

// Applies the rules of isNormalizedTaskRecord to the text form. An answer of false may also mean
// that the text could not be judged, for instance a status with an escape, so callers must take it
// as "not known to be normalised".
bool textNormalized(const TaskRecord& record) {
  const std::string& text = *record.text();
  const auto& m = record.textMembers();
  auto status = plainText(spanText(text, m.status), m.status.present);
  if (!m.status.present || !status) return false;
  if (normalizeLifecycleStatus(*status, "ready") != *status) return false;
  if (*status != "done") {
    if (m.completedAt.present) return false;
  } else {
    if (!m.completedAt.present) return false;
    auto d = numberText(spanText(text, m.completedAt));
    if (!d || *d != std::trunc(*d)) return false;
    auto n = truncatedInteger(json::Value(*d));
    if (!n || *n <= 0) return false;
  }
  if (!m.subtasks.present) return false;
  std::string_view subtasks = spanText(text, m.subtasks);
  return !subtasks.empty() && subtasks.front() == '[' && subtaskListNormalized(subtasks);
}

// Normalises a record held as text without reading it, where only its own "status",
// "completedAt" and a "subtasks" that is no list change; false (record untouched) when
// it must be read first.
bool normalizeText(TaskRecord& record, int64_t now) {
  if (textNormalized(record)) return true;
  const std::string& text = *record.text();
  const auto& m = record.textMembers();
  // Text that has been edited once has no valid places for a second edit, so it has to be parsed
  // instead.
  if (!m.editable) return false;
  std::string_view subtasks = spanText(text, m.subtasks);
  bool subtaskList = m.subtasks.present && !subtasks.empty() && subtasks.front() == '[';
  // A subtask that needs changes lies inside the list text, which this function copies only as a
  // whole.
  if (subtaskList && !subtaskListNormalized(subtasks)) return false;
  auto status = plainText(spanText(text, m.status), m.status.present);
  if (!status) return false;  // numbers, escapes and the like: the object's own rules
  std::string newStatus = normalizeLifecycleStatus(*status, "ready");
  std::optional<int64_t> existing;
  if (m.completedAt.present) {
    std::string_view at = spanText(text, m.completedAt);
    // A null leaves `existing` unset and a non-number makes it 0; for a done task both end as
    // `now`, as in existingCompletion.
    if (at != "null") {
      auto d = numberText(at);
      existing = d ? truncatedInteger(json::Value(*d)) : std::optional<int64_t>(0);
    }
  }
  std::optional<int64_t> completed = completedAtForStatus(newStatus, existing, now);

  // The three members written in their places: each edit replaces a member's place
  // (empty for an absent key) by the new member, or by nothing.
  struct Edit {
    TaskRecord::TextMembers::Place place;
    // Length of the quoted key with its colon, to find where the value starts inside `member`:
    // "status": is 6 letters, two quotes and a colon, so 9.
    size_t keyLength;
    std::string member;  // empty: removed
    json::MemberSpan* value;
  };
  // Collects the spans valid in the new text. The old ones stay in use until the new text is
  // complete.
  TaskRecord::TextMembers moved;
  moved.editable = false;  // normalised now: nothing is edited in place again
  std::string quoted;
  json::appendQuoted(quoted, newStatus);
  // The edits stand in ascending key order, as do the places found by fromText. The copy loop
  // moves forward only, and where two absent keys share one empty place this order decides which
  // is written first.
  Edit edits[3] = {
      {m.completedAtPlace, 14, completed ? "\"completedAt\":" + std::to_string(*completed) : std::string(),
       &moved.completedAt},
      {m.statusPlace, 9, "\"status\":" + quoted, &moved.status},
      {m.subtasksPlace, 11,
       subtaskList ? std::string(text, m.subtasksPlace.begin, m.subtasksPlace.end - m.subtasksPlace.begin)
                   : std::string("\"subtasks\":[]"),
       &moved.subtasks},
  };
  std::string out;
  out.reserve(text.size() + 48);
  out.push_back('{');
  // Where the kept runs of the old text went, to move the spans inside them along.
  struct Run {
    size_t from, to, at;
  };
  std::vector<Run> runs;
  // Puts a comma before a piece unless it is the first after the brace, and returns where the
  // piece itself starts, past the comma.
  auto put = [&](std::string_view piece) {
    if (out.size() > 1) out.push_back(',');
    size_t at = out.size();
    out.append(piece);
    return at;
  };
  auto putRun = [&](size_t from, size_t to) {
    while (from < to && text[from] == ',') ++from;
    while (to > from && text[to - 1] == ',') --to;
    // Commas at both ends of a run were trimmed because `put` supplies the separators; a removed
    // member therefore leaves neither a double nor a trailing comma.
    if (from < to) runs.push_back(Run{from, to, put(std::string_view(text).substr(from, to - from))});
  };
  size_t pos = 1;
  // With now = 5, {"id":"a","status":"completed"} becomes
  // {"completedAt":5,"id":"a","status":"done","subtasks":[]}. The run "id":"a" moves from offset 1
  // to 17, so the span of the id's value moves from 6 to 22.
  for (const Edit& e : edits) {
    putRun(pos, e.place.begin);
    if (!e.member.empty()) {
      size_t at = put(e.member);
      *e.value = json::MemberSpan{true, at + e.keyLength, e.member.size() - e.keyLength};
    }
    pos = std::max(pos, e.place.end);
  }
  // Copies what follows the last edit, without the old closing brace, which is written anew.
  putRun(pos, text.size() - 1);
  out.push_back('}');

  // Shifts a span by the distance its run moved. A span found in no run comes back as absent.
  auto move = [&](const json::MemberSpan& span) {
    if (!span.present) return span;
    for (const Run& r : runs) {
      if (span.offset >= r.from && span.offset < r.to) {
        return json::MemberSpan{true, span.offset - r.from + r.at, span.length};
      }
    }
    return json::MemberSpan{};
  };
  // Must come before replaceText: `m` and `text` refer to the record's own spans and text, which
  // that call overwrites.
  moved.id = move(m.id);
  moved.taskBranch = move(m.taskBranch);
  record.replaceText(std::move(out), moved);
  // Hands over the completion time as an integer, for when the record is parsed later.
  record.setNormalizedCompletion(completed);
  return true;
}

}  // namespace

// ---- TaskRecord ----

TaskRecord::TaskRecord() : fields_(json::Value::object()) {}

// Anything but an object is replaced by an empty one, so the lookups and edits below need no type
// check on `fields_`.
TaskRecord::TaskRecord(json::Value object) : fields_(std::move(object)) {
  if (!fields_.is_object()) fields_ = json::Value::object();
}

// Takes over finished text and notes where the members of interest lie. For "completedAt",
// "status" and "subtasks" it also notes a place to write: the member's own extent, or an empty one
// where an absent key belongs. That relies on the root members coming in ascending key order.
TaskRecord TaskRecord::fromText(const json::TextBuilder& text) {
  TaskRecord record;
  record.fields_ = nullptr;
  record.textual_ = true;
  record.text_ = text.text();
  record.textDepth_ = text.depth();
  bool placed[3] = {false, false, false};
  for (size_t i = 0, n = text.rootMemberCount(); i < n; ++i) {
    const json::TextBuilder::Member member = text.rootMember(i);
    json::MemberSpan* span = member.key == "id"            ? &record.members_.id
                             : member.key == "taskBranch"  ? &record.members_.taskBranch
                             : member.key == "status"      ? &record.members_.status
                             : member.key == "completedAt" ? &record.members_.completedAt
                             : member.key == "subtasks"    ? &record.members_.subtasks
                                                           : nullptr;
    if (span != nullptr) *span = json::MemberSpan{true, member.valueBegin, member.end - member.valueBegin};
    auto placeOf = [&](std::string_view key, TextMembers::Place& place, bool& found) {
      if (found) return;
      if (member.key == key) {
        place = {member.begin, member.end};
        found = true;
      } else if (member.key > key) {
        // The first greater key marks the gap. With the keys "id" and "title", "completedAt" goes
        // before "id", while "status" and "subtasks" both get the empty place before "title".
        place = {member.begin, member.begin};
        found = true;
      }
    };
    placeOf("completedAt", record.members_.completedAtPlace, placed[0]);
    placeOf("status", record.members_.statusPlace, placed[1]);
    placeOf("subtasks", record.members_.subtasksPlace, placed[2]);
  }
  // Keys after every other one go before the closing brace.
  const size_t close = record.text_.size() - 1;
  if (!placed[0]) record.members_.completedAtPlace = {close, close};
  if (!placed[1]) record.members_.statusPlace = {close, close};
  if (!placed[2]) record.members_.subtasksPlace = {close, close};
  return record;
}

void TaskRecord::replaceText(std::string text, const TextMembers& members) {
  // The spans must have been computed for the new text, since nothing here checks them. The old
  // depth no longer holds: adding "subtasks":[] to a flat object raises it from 1 to 2.
  text_ = std::move(text);
  members_ = members;
  textDepth_ = -1;  // counted when asked
}

// Switches the record to the object form for good. Text that does not parse to an object gives an
// empty record, not an error. Though const, it releases the text, so views and spans taken from it
// earlier must not be used afterwards.
void TaskRecord::readText() const {
  auto parsed = json::parse(text_);
  fields_ = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
  json::numbersToFloat(fields_);
  // Normalising held the time it set as an integer, as it does in an object.
  if (setCompletedAt_) fields_["completedAt"] = *setCompletedAt_;
  textual_ = false;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(text_);
}

// The depth counts the root: {"a":[{}]} gives 3. In text form a known depth is returned as it is;
// otherwise the brackets are counted without parsing, and the count is not stored.
int TaskRecord::nestingDepth() const {
  if (!textual_) return json::nestingDepth(fields_);
  if (textDepth_ >= 0) return textDepth_;
  // The brackets outside strings of the compact text.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text_.size(); ++i) {
    char c = text_[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

TaskRecord TaskRecord::clone() const {
  // A text record is copied without parsing, with its spans and the completion time held for it.
  // It has no branch health to copy, because setBranchHealth leaves the text form first.
  if (textual_) {
    TaskRecord copy;
    copy.fields_ = nullptr;
    copy.textual_ = true;
    copy.text_ = text_;
    copy.members_ = members_;
    copy.textDepth_ = textDepth_;
    copy.setCompletedAt_ = setCompletedAt_;
    return copy;
  }
  TaskRecord copy(json::deepCopy(fields_));
  copy.health_ = health_;
  return copy;
}

// The pointer refers into the record and is lost when the key is erased. For branch health set
// through setBranchHealth it finds only the null placeholder.
const json::Value* TaskRecord::find(std::string_view key) const {
  read();
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &*it;
}

bool TaskRecord::has(std::string_view key) const {
  read();
  return fields_.contains(key);
}

void TaskRecord::set(std::string_view key, json::Value value) {
  read();
  // Drops the typed health, which would otherwise be written in place of the value set here.
  if (key == kBranchHealthKey) health_.reset();
  fields_[std::string(key)] = std::move(value);
}

void TaskRecord::erase(std::string_view key) {
  read();
  if (key == kBranchHealthKey) health_.reset();
  auto it = fields_.find(key);
  if (it != fields_.end()) fields_.erase(it);
}

void TaskRecord::setBranchHealth(git::TaskBranchHealth health) {
  read();
  // The null keeps the key among the fields, so writeJson meets it in its usual position and
  // has(), find() and erase() treat it as present.
  fields_[std::string(kBranchHealthKey)] = nullptr;
  health_ = std::make_shared<const git::TaskBranchHealth>(std::move(health));
}

json::Value* TaskRecord::findMutable(std::string_view key) {
  read();
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &*it;
}

void writeJson(json::Writer& w, const TaskRecord& record) {
  // A text record goes out as it stands, with no parse and no encoding.
  if (const std::string* text = record.text()) {
    w.written(*text);
    return;
  }
  if (!record.branchHealth()) {
    w.value(record.fields());
    return;
  }
  w.beginObject();
  for (auto it = record.fields().begin(); it != record.fields().end(); ++it) {
    w.key(it.key());
    // The stored null is skipped and the typed health written in its place.
    if (it.key() == kBranchHealthKey) {
      json::writeJson(w, *record.branchHealth());
    } else {
      w.value(it.value());
    }
  }
  w.endObject();
}

void writeJson(json::Writer& w, const std::vector<TaskRecord>& records) {
  // An estimate to avoid regrowing the buffer: 2 for the brackets, one per record for a comma, the
  // exact length of text records and 256 for others. A text of 100 characters and one object make
  // 2 + 101 + 257 = 360.
  size_t room = 2;
  for (const auto& record : records) {
    const std::string* text = record.text();
    room += (text != nullptr ? text->size() : 256) + 1;
  }
  w.reserve(room);
  w.beginArray();
  for (const auto& record : records) writeJson(w, record);
  w.endArray();
}

// ---- record operations ----

std::string valueText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>();
    case json::Value::value_t::number_float:
      return formatFloat(v.get<double>());
    case json::Value::value_t::number_integer:
      return formatInt(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::boolean:
      return formatBool(v.get<bool>());
    case json::Value::value_t::null:
      return "";
    default: {
      // Lists and objects become their JSON text; one that cannot be encoded gives "", the same as
      // null.
      auto text = json::encode(v);
      return text ? *text : "";
    }
  }
}

// An absent key, a null and an empty string all give "", so a caller that must tell them apart has
// to look at the object itself.
std::string stringField(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end()) return "";
  return valueText(*it);
}

std::string stringField(const TaskRecord& record, std::string_view key) {
  if (const std::string* text = record.text()) {
    const auto& m = record.textMembers();
    // Only these two keys have spans that are read here. Another key, or a value with escapes or
    // of another type, falls through to record.fields(), which needs the parsed object.
    const json::MemberSpan* span = key == "id" ? &m.id : key == "taskBranch" ? &m.taskBranch : nullptr;
    if (span != nullptr) {
      if (auto plain = plainText(span->of(*text), span->present)) return std::string(*plain);
    }
  }
  if (key == kBranchHealthKey && record.branchHealth()) {
    auto text = json::toText(*record.branchHealth());
    return text ? *text : "";
  }
  return stringField(record.fields(), key);
}

std::vector<std::string> stringArrayField(const TaskRecord& record, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = record.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Elements that are not strings are turned into text, so 7 becomes "7"; null and blank ones
    // are dropped.
    std::string text = trimSpace(valueText(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

void addUniqueString(TaskRecord& record, std::string_view key, const std::string& value) {
  auto list = stringArrayField(record, key);
  bool present = false;
  for (const auto& s : list) present = present || s == value;
  if (!present) list.push_back(value);
  // Written back even when the value was already there, so the field ends as a list of trimmed
  // strings whatever it held before.
  record.set(key, json::Value(list));
}

void removeString(TaskRecord& record, std::string_view key, const std::string& value) {
  auto list = stringArrayField(record, key);
  json::Value kept = json::Value::array();
  for (auto& s : list) {
    // Removes duplicates of the value too. A missing field ends as an empty list.
    if (s != value) kept.push_back(std::move(s));
  }
  record.set(key, std::move(kept));
}

// Compares after trimming and with case: " done " gives "done", but "Done" gives the fallback,
// which is returned unchecked.
std::string normalizeLifecycleStatus(std::string_view status, std::string_view fallback) {
  std::string t = trimSpace(status);
  for (auto known : kLifecycleStatuses) {
    if (t == known) return t;
  }
  if (t == "pending") return "ready";
  if (t == "completed") return "done";
  return std::string(fallback);
}

std::string statusAfterUnclaim(std::string_view status, bool othersRemain) {
  std::string s = normalizeLifecycleStatus(status, "ready");
  if (holdsItsStatus(s)) return s;
  // A "done" task is not held either: released, it becomes "in_progress" or "ready".
  return othersRemain ? "in_progress" : "ready";
}

std::string statusWhileHeld(std::string_view status, std::string_view busy) {
  std::string s = normalizeLifecycleStatus(status, "ready");
  if (holdsItsStatus(s)) return s;
  return std::string(busy);
}

std::optional<int64_t> completedAtForStatus(std::string_view status, std::optional<int64_t> existing, int64_t now) {
  if (normalizeLifecycleStatus(status, "ready") != "done") return std::nullopt;
  // An existing positive time is kept, so normalising again does not move the completion to a
  // later moment.
  if (existing && *existing > 0) return existing;
  return now;
}

void normalizeTaskRecord(TaskRecord& record, int64_t now) {
  json::Value& object = record.mutableFields();
  normalizeStatusAndCompletion(object, now);
  normalizeSubtasks(object, now);
}

bool isNormalizedTaskRecord(const TaskRecord& record) {
  if (record.text() != nullptr) return textNormalized(record);
  const json::Value& object = record.fields();
  if (!statusAndCompletionNormalized(object)) return false;
  auto it = object.find("subtasks");
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& item : *it) {
    // Subtasks follow the same rules as the task, but a "subtasks" list of their own is not looked
    // at.
    if (!item.is_object() || !statusAndCompletionNormalized(item)) return false;
  }
  return true;
}

std::vector<TaskRecord> sanitizeTaskRecords(std::vector<json::Value> records, int64_t now) {
  std::vector<TaskRecord> out;
  out.reserve(records.size());
  for (auto& item : records) {
    // Values that are not objects are dropped, so the result can be shorter than the input and
    // positions need not match.
    if (!item.is_object()) continue;
    TaskRecord record(std::move(item));
    if (!isNormalizedTaskRecord(record)) normalizeTaskRecord(record, now);  // stored records mostly are
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<TaskRecord> normalizeTaskRecords(std::vector<TaskRecord> records, int64_t now) {
  for (auto& record : records) {
    // The text edit is tried first. Where it declines, the check below answers false and
    // normalizeTaskRecord works on the parsed object.
    if (record.text() != nullptr && normalizeText(record, now)) continue;
    if (!isNormalizedTaskRecord(record)) normalizeTaskRecord(record, now);
  }
  return records;
}

Result<size_t> requireTask(const std::vector<TaskRecord>& records, std::string_view taskId) {
  for (size_t i = 0; i < records.size(); ++i) {
    // The first match wins. stringField usually answers this from the text, so a search need not
    // parse the records it passes, and a numeric id 7 matches "7".
    if (stringField(records[i], "id") == taskId) return i;
  }
  return fail("task " + std::string(taskId) + " not found");
}

// The returned pointer refers into the record's own list: edits through it change the record, and
// it must not be kept across a change to that list.
json::Value* findSubtask(TaskRecord& record, std::string_view subtaskId) {
  json::Value* list = record.findMutable("subtasks");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (auto& item : *list) {
    if (item.is_object() && stringField(item, "id") == subtaskId) return &item;
  }
  return nullptr;
}

std::optional<int64_t> truncatedInteger(const json::Value& v) {
  if (v.is_number_integer()) {
    // The library counts unsigned values as integers too, so they are separated here; one above
    // the int64 range is capped instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // As a double this limit rounds up to 2^63, which int64 cannot hold, so equality must be
    // capped as well: casting it would be undefined. Within range the fraction is cut toward zero,
    // -1.9 giving -1.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace rerev::tasks
