#pragma once
// The compact text json::Writer writes for a json::Value, made straight from the token
// stream of that value, without the value: object members in key byte order, a repeated
// key's last value, numbers as float64 when asked (free JSON). Large free objects
// that are only stored and written again (task records) skip the value tree this way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_tokens.h"

namespace rerev::json {

class TextBuilder final : public TokenSink {
 public:
  explicit TextBuilder(bool floatNumbers = false) : floatNumbers_(floatNumbers) {}

  // Ready for the next value; the buffers are kept for it.
  void reset();
  void reset(bool floatNumbers) {
    floatNumbers_ = floatNumbers;
    reset();
  }

  void null() override;
  void boolean(bool b) override;
  void integer(int64_t i) override;
  void unsignedInteger(uint64_t u) override;
  void number(double d) override;
  void string(std::string_view s) override;
  void startObject() override;
  void key(std::string_view k) override;
  void endObject() override;
  void startArray() override;
  void endArray() override;
  // Right after startObject(), takes the object's members straight from `rest` when
  // every string and number there is already spelled as this builder writes it (white
  // space outside strings aside): keys without escapes, strings with only the escapes
  // the writer uses, numbers in their shortest form. Otherwise false, with the builder
  // as it was, and the members must come as tokens.
  bool membersFromText(std::string_view rest, int depthLeft, TextTaken& taken) override;

  // True once a whole value has been received.
  bool done() const { return done_; }
  // The nesting depth of the value (0 for a scalar, 1 for a container of scalars).
  int depth() const { return deepest_; }
  // The text so far; once done, the value's text.
  const std::string& text() const { return out_; }
  std::string takeText() { return std::move(out_); }

  // One member of a root object as written: its key, and the byte spans of the member
  // ("key":value) and of its value inside text().
  struct Member {
    std::string_view key;
    size_t begin = 0;
    size_t valueBegin = 0;
    size_t end = 0;
  };
  // Once done with an object: its members in written order; valid until the next
  // reset or takeText.
  std::vector<Member> rootMembers() const;
  // The same one at a time, without a list: count, then each by its index.
  size_t rootMemberCount() const { return entries_.size(); }
  Member rootMember(size_t i) const {
    const Entry& e = entries_[i];
    return Member{keyOf(e), e.begin, e.valueBegin, e.end};
  }

 private:
  struct Entry {
    size_t keyOffset, keyLength;  // in keys_
    size_t begin, valueBegin, end;  // in out_
  };
  struct Open {
    bool object;
    bool empty = true;
    bool ordered = true;  // keys so far strictly ascending
    size_t start = 0;     // the opening bracket in out_
    size_t firstEntry = 0;
    size_t keyMark = 0;
  };

  struct Raw;  // membersFromText's output

  void beforeValue();
  void afterValue();
  // A member's key and the separator before it; the key's quoted form as it is to be
  // written, or empty to have it made here.
  void beginMember(std::string_view k, std::string_view quoted);
  std::string_view keyOf(const Entry& e) const { return std::string_view(keys_).substr(e.keyOffset, e.keyLength); }
  void reorder(const Open& o);

  bool floatNumbers_;
  bool done_ = false;
  int deepest_ = 0;
  std::string out_;
  std::string keys_;  // the decoded keys of the open objects (and of a finished root)
  std::vector<Entry> entries_;
  std::vector<Open> open_;
  std::string scratch_;
};

// The check of TextBuilder::membersFromText without a builder, by the reader's own
// rule: true, with `taken` set, when the members in `rest` are well-formed JSON that the
// reader takes as they are (no surrogate escapes, numbers without exponent, depth within
// `depthLeft`); false says nothing, and the text must be read token by token.
bool skipMembersText(std::string_view rest, int depthLeft, TextTaken& taken);

}  // namespace rerev::json
