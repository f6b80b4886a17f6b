#include "common/record_stream.h"

#include <fmt/format.h>

#include "common/text.h"

namespace rerev::json {
namespace stream_detail {

bool keyMatches(std::string_view fieldKey, std::string_view key, bool exact) {
  return exact ? fieldKey == key : equalFold(fieldKey, key);
}

Value scalarValue(const Scalar& s, bool floatNumbers) {
  switch (s.kind) {
    case Scalar::kNull:
      return Value(nullptr);
    case Scalar::kBool:
      return Value(s.b);
    case Scalar::kInt:
      return floatNumbers ? Value(static_cast<double>(s.i)) : Value(s.i);
    case Scalar::kUint:
      return floatNumbers ? Value(static_cast<double>(s.u)) : Value(s.u);
    case Scalar::kDouble:
      return Value(s.d);
    case Scalar::kString:
      return Value(std::string(s.s));
  }
  return Value(nullptr);
}

void takeInteger(const Scalar& s, int64_t min, uint64_t max, const char* typeName, int64_t& si, uint64_t& ui,
                 bool& set, StreamDecoder& d) {
  switch (s.kind) {
    case Scalar::kNull:
      return;
    case Scalar::kUint:
      if (s.u > max) return d.typeMismatch(s, typeName, true);
      ui = s.u;
      si = static_cast<int64_t>(s.u);
      set = true;
      return;
    case Scalar::kInt:
      if (s.i < min || (s.i > 0 && static_cast<uint64_t>(s.i) > max)) return d.typeMismatch(s, typeName, true);
      si = s.i;
      ui = static_cast<uint64_t>(s.i);
      set = true;
      return;
    default:
      // Fractions, exponents and numbers beyond 64 bits arrive as doubles: Go refuses them.
      return d.typeMismatch(s, typeName, s.kind == Scalar::kDouble);
  }
}

}  // namespace stream_detail

void StreamDecoder::typeMismatch(std::string_view got, std::string_view want) {
  if (failed()) return;
  status_ = std::unexpected(typeErrorText(got, want, path()));
}

void StreamDecoder::typeMismatch(const Scalar& got, std::string_view want, bool withLiteral) {
  if (failed()) return;
  std::string what;
  switch (got.kind) {
    case Scalar::kNull:
      what = "null";
      break;
    case Scalar::kBool:
      what = "bool";
      break;
    case Scalar::kInt:
      what = withLiteral ? fmt::format("number {}", got.i) : "number";
      break;
    case Scalar::kUint:
      what = withLiteral ? fmt::format("number {}", got.u) : "number";
      break;
    case Scalar::kDouble:
      what = "number";
      if (withLiteral) {
        what += ' ';
        appendFloat(what, got.d);
      }
      break;
    case Scalar::kString:
      what = "string";
      break;
  }
  typeMismatch(what, want);
}

void StreamDecoder::fail(Error e) {
  if (!failed()) status_ = std::unexpected(std::move(e));
}

DecodePath StreamDecoder::path() const {
  DecodePath p;
  for (const Frame& f : stack_) {
    if (!f.member.empty()) p.parts.push_back(f.member);
  }
  return p;
}

void StreamDecoder::null() {
  if (builder_) return builder_->null();
  scalar(Scalar{});
}

void StreamDecoder::boolean(bool b) {
  if (builder_) return builder_->boolean(b);
  scalar(Scalar::ofBool(b));
}

void StreamDecoder::unsignedInteger(uint64_t u) {
  if (builder_) return builder_->unsignedInteger(u);
  scalar(Scalar::ofUint(u));
}

void StreamDecoder::number(double d) {
  if (builder_) return builder_->number(d);
  scalar(Scalar::ofDouble(d));
}

void StreamDecoder::startArray() {
  if (builder_) return builder_->startArray();
  Slot slot = nextSlot();
  if (slot.ops == nullptr) return pushSkipped(true);
  slot.ops->startArray(slot.target, *this);
}

void StreamDecoder::closeBuilt() {
  builder_->endObject();
  if (!builder_->done()) return;
  Value v = builder_->take();
  builder_.reset();
  builderFinish_(builderTarget_, std::move(v), *this);
}

void StreamDecoder::buildValue(void* target, bool floatNumbers, FinishValue finish, bool isArray) {
  builder_ = std::make_unique<ValueBuilder>(floatNumbers);
  builderTarget_ = target;
  builderFinish_ = finish;
  if (isArray) {
    builder_->startArray();
  } else {
    builder_->startObject();
  }
}

}  // namespace rerev::json
