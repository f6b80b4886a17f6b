#pragma once
// JSON texts as a stream of tokens. One reader (RapidJSON's iterative SAX reader)
// checks the syntax, caps the nesting depth and replaces invalid UTF-8; what consumes
// the tokens is a TokenSink: the value builder behind json::parse, or a record decoder
// that fills a record without building a value tree first.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace rerev::json {

// Receives the tokens of one JSON value in text order. Strings and keys are valid
// UTF-8 and only valid during the call. Numbers arrive as integers when the literal has
// neither fraction nor exponent and fits 64 bits (`unsignedInteger` only above
// INT64_MAX), else as doubles, correctly rounded; -0 is the double negative zero. A
// number beyond the double range is offered to numberBeyondRange: a sink that refuses it
// (the default) makes the text fail with "number beyond the range of a 64-bit float".
// What a sink took straight from the text of an object's members (membersFromText).
struct TextTaken {
  size_t bytes = 0;   // up to, not including, the object's closing brace
  size_t tokens = 0;  // the keys, scalars and brackets in those bytes
};

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // True for a record decoder (StreamDecoder), the one sink whose handlers the reader
  // calls directly instead of through this interface.
  bool isRecordDecoder() const { return recordDecoder_; }
  // Offered right after startObject(): `rest` is the text after the object's opening
  // brace, `depthLeft` the levels that may still open inside it. A sink that takes the
  // members from the text itself (or needs none of them) returns true with `taken` set;
  // it then receives the object's endObject() next. The default takes nothing, and the
  // members arrive as tokens.
  virtual bool membersFromText(std::string_view /*rest*/, int /*depthLeft*/, TextTaken& /*taken*/) { return false; }
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(int64_t i) = 0;
  virtual void unsignedInteger(uint64_t u) = 0;
  virtual void number(double d) = 0;
  // A number that arrives as a double, with the text it was read from (valid during the
  // call), for sinks that keep the digits a double cannot hold.
  virtual void numberWithText(double d, std::string_view /*text*/) { number(d); }
  // A number no double holds (1e400), with its text (valid during the call). It is sound
  // JSON, so a sink that skips it or names it as a value its member cannot hold takes it
  // (true); false refuses the whole text.
  virtual bool numberBeyondRange(std::string_view /*text*/) { return false; }
  virtual void string(std::string_view s) = 0;
  virtual void startObject() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;

 protected:
  TokenSink() = default;
  explicit TokenSink(bool recordDecoder) : recordDecoder_(recordDecoder) {}

 private:
  bool recordDecoder_ = false;
};

// Swallows every token: for values that only need to be well-formed.
class DiscardSink final : public TokenSink {
 public:
  bool numberBeyondRange(std::string_view) override { return true; }
  void null() override {}
  void boolean(bool) override {}
  void integer(int64_t) override {}
  void unsignedInteger(uint64_t) override {}
  void number(double) override {}
  void string(std::string_view) override {}
  void startObject() override {}
  void key(std::string_view) override {}
  void endObject() override {}
  void startArray() override {}
  void endArray() override {}
};

// Builds a json::Value from tokens without native recursion.
class ValueBuilder final : public TokenSink {
 public:
  // With `floatNumbers`, every number is held as a float64 (free JSON). With
  // `keepDigits`, a number no float64 holds is a literal number (json::literalNumber).
  explicit ValueBuilder(bool floatNumbers = false, bool keepDigits = false)
      : floatNumbers_(floatNumbers), keepDigits_(keepDigits) {}

  void null() override;
  void boolean(bool b) override;
  void integer(int64_t i) override;
  void unsignedInteger(uint64_t u) override;
  void number(double d) override;
  void numberWithText(double d, std::string_view text) override;
  void string(std::string_view s) override;
  void startObject() override;
  void key(std::string_view k) override;
  void endObject() override;
  void startArray() override;
  void endArray() override;

  // True once a whole value has been received.
  bool done() const { return done_; }
  // The value so far (an object being built shows the members received until now).
  const Value& root() const { return root_; }
  Value take() { return std::move(root_); }

 private:
  Value* slot();
  void put(Value v);

  bool floatNumbers_;
  bool keepDigits_;
  bool done_ = false;
  Value root_;
  // The open containers; a pointer stays valid because no sibling is added to a
  // container while one of its children is open.
  std::vector<Value*> stack_;
  std::string key_;
};

// What a scan reports about one top-level member of an object text.
struct ScanOptions {
  std::string_view spanKey;  // matched exactly, else without regard to letter case
  MemberSpan* span = nullptr;  // the byte span of the last matching member's value
  // Called when a matching member's value begins. The sink it returns receives that
  // value's tokens, and the main sink never sees the member (nor its key).
  std::function<TokenSink&()> route;
  // A top-level member of the last matching member's value to note on the way, so
  // that no one reads the value again for it; `noted` receives it.
  std::string_view noteKey;
  NotedMember* noted = nullptr;
};

// Feeds the tokens of a value already parsed to `sink`, object members in the value's
// key order, without native recursion.
void feedTokens(const Value& v, TokenSink& sink);

// Reads exactly one JSON value (white space around it allowed) into `sink`. Syntax
// errors have kind kJsonSyntax and name what was expected, the byte offset and the
// character found there; empty input gives "empty JSON text"; nesting deeper than
// kMaxDepth fails too.
Status scan(std::string_view text, TokenSink& sink, const ScanOptions* options = nullptr);

}  // namespace rerev::json
