#include "common/json_text_builder.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "common/json.h"

namespace rerev::json {

void TextBuilder::reset() {
  done_ = false;
  deepest_ = 0;
  out_.clear();
  keys_.clear();
  entries_.clear();
  open_.clear();
}

void TextBuilder::beforeValue() {
  if (open_.empty()) return;
  Open& top = open_.back();
  if (top.object) return;  // the key wrote the separator
  if (!top.empty) out_.push_back(',');
  top.empty = false;
}

void TextBuilder::afterValue() {
  if (open_.empty()) done_ = true;
}

void TextBuilder::null() {
  beforeValue();
  out_.append("null");
  afterValue();
}

void TextBuilder::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  afterValue();
}

void TextBuilder::integer(int64_t i) {
  if (floatNumbers_) return number(static_cast<double>(i));
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  afterValue();
}

void TextBuilder::unsignedInteger(uint64_t u) {
  if (floatNumbers_) return number(static_cast<double>(u));
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  afterValue();
}

void TextBuilder::number(double d) {
  beforeValue();
  // The reader never hands over a number beyond the double range; null keeps the text
  // valid JSON should one come some other way.
  if (!appendFloat(out_, d)) out_.append("null");
  afterValue();
}

void TextBuilder::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  afterValue();
}

void TextBuilder::startObject() {
  beforeValue();
  open_.push_back(Open{true, true, true, out_.size(), entries_.size(), keys_.size()});
  out_.push_back('{');
  deepest_ = std::max(deepest_, static_cast<int>(open_.size()));
}

void TextBuilder::key(std::string_view k) {
  Open& top = open_.back();
  if (!top.empty) {
    entries_.back().end = out_.size();
    if (top.ordered && keyOf(entries_.back()) >= k) top.ordered = false;
    out_.push_back(',');
  }
  top.empty = false;
  Entry e{keys_.size(), k.size(), out_.size(), 0, 0};
  keys_.append(k);
  appendQuoted(out_, k);
  out_.push_back(':');
  e.valueBegin = out_.size();
  entries_.push_back(e);
}

// Rewrites the members of the object just closed in key byte order, keeping the last
// of each repeated key, as a value object holds them.
void TextBuilder::reorder(const Open& o) {
  const size_t first = o.firstEntry;
  const size_t count = entries_.size() - first;
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keyOf(entries_[a]) < keyOf(entries_[b]); });
  std::vector<Entry> kept;
  kept.reserve(count);
  scratch_.clear();
  for (size_t i = 0; i < count; ++i) {
    // Of equal keys the stable order keeps text order: the last one counts.
    if (i + 1 < count && keyOf(entries_[order[i]]) == keyOf(entries_[order[i + 1]])) continue;
    const Entry& e = entries_[order[i]];
    if (!kept.empty()) scratch_.push_back(',');
    Entry moved = e;
    moved.begin = o.start + 1 + scratch_.size();
    moved.valueBegin = moved.begin + (e.valueBegin - e.begin);
    scratch_.append(out_, e.begin, e.end - e.begin);
    moved.end = o.start + 1 + scratch_.size();
    kept.push_back(moved);
  }
  out_.resize(o.start + 1);
  out_.append(scratch_);
  entries_.resize(first);
  entries_.insert(entries_.end(), kept.begin(), kept.end());
}

void TextBuilder::endObject() {
  Open o = open_.back();
  open_.pop_back();
  if (!o.empty) {
    entries_.back().end = out_.size();
    if (!o.ordered) reorder(o);
  }
  out_.push_back('}');
  if (!open_.empty()) {
    // The members of a finished inner object are part of its text now.
    entries_.resize(o.firstEntry);
    keys_.resize(o.keyMark);
  }
  afterValue();
}

void TextBuilder::startArray() {
  beforeValue();
  open_.push_back(Open{false, true, true, out_.size(), entries_.size(), keys_.size()});
  out_.push_back('[');
  deepest_ = std::max(deepest_, static_cast<int>(open_.size()));
}

void TextBuilder::endArray() {
  open_.pop_back();
  out_.push_back(']');
  afterValue();
}

std::vector<TextBuilder::Member> TextBuilder::rootMembers() const {
  std::vector<Member> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(Member{keyOf(e), e.begin, e.valueBegin, e.end});
  return out;
}

}  // namespace rerev::json
