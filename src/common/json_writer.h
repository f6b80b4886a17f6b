#pragma once
// A streaming JSON writer in the wire's text forms: < > & and U+2028/U+2029 escaped,
// floats in their shortest round-trip digits. Records are written in
// their declared member order; json::Value objects in key byte order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace rerev::json {

class Writer {
 public:
  // indent 0 writes compact text; 2 writes MarshalIndent(v, "", "  ") form.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double d);  // marks the writer failed on NaN or infinity
  void string(std::string_view s);
  void value(const Value& v);
  void raw(std::string_view compactJson);  // a complete, already-encoded value
  // A value as a compact writer wrote it (no white space outside strings): copied as
  // it is, or laid out with this writer's indentation as if it had been written here.
  void written(std::string_view compactText);
  // Room for `more` bytes of output ahead, where a caller knows it needs them.
  void reserve(size_t more);

  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  void setFailure(std::string f) { if (failure_.empty()) failure_ = std::move(f); }

 private:
  void beforeValue();
  void newline();

  struct Frame {
    bool object;
    bool empty = true;
  };
  std::string& out_;
  int indent_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string failure_;
};

}  // namespace rerev::json
