/*
 * Turns a stream of JSON tokens into writes to C++ members, one slot operation per value. A token
 * outside a captured value takes the next slot and runs its operation, which stores a scalar,
 * pushes a frame for a container or hands the container to a builder. While a builder is active,
 * tokens bypass the frame stack, and the finished result goes to a callback when the outermost
 * container closes. The decoder keeps only the first error and goes on consuming tokens, so the
 * caller must check the status after the last one.
 */
#include "common/record_stream.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/text.h"

namespace rerev::json {
namespace stream_detail {

bool keyMatches(std::string_view fieldKey, std::string_view key, bool exact) {
  return exact ? fieldKey == key : equalFold(fieldKey, key);
}

// With floatNumbers set, integers are widened to double and may round: 9007199254740993 becomes
// 9007199254740992. Without it they keep their exact 64-bit value.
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
    case Scalar::kHugeNumber:
      // Only a type error's message reads it: a number, as big as a double goes.
      return Value(std::numeric_limits<double>::max());
  }
  return Value(nullptr);
}

// Checks one scalar against the range of the target integer type. On success both si and ui are
// filled and the caller picks by signedness; on null or an error set stays false, so the member
// keeps its value. For a signed 8-bit member the limits are -128 and 127, so 300 is refused and
// the error quotes the literal.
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
      // The s.i > 0 test must come before the cast: -5 cast to unsigned would be a huge number and
      // fail against max, although it may lie above min.
      if (s.i < min || (s.i > 0 && static_cast<uint64_t>(s.i) > max)) return d.typeMismatch(s, typeName, true);
      si = s.i;
      ui = static_cast<uint64_t>(s.i);
      set = true;
      return;
    case Scalar::kDouble:
      // The literal -0 arrives as the float negative zero; as an integer it is 0. With
      // a fraction or an exponent (-0.0, -0e0) it is no integer.
      if (s.d == 0 && std::signbit(s.d) && (s.s.empty() || s.s == "-0")) {
        si = 0;
        ui = 0;
        set = true;
        return;
      }
      // Fractions, exponents and numbers beyond 64 bits are no integer.
      return d.typeMismatch(s, typeName, true);
    case Scalar::kHugeNumber:
      return d.typeMismatch(s, typeName, true);
    default:
      return d.typeMismatch(s, typeName, false);
  }
}

}  // namespace stream_detail

namespace {

using stream_detail::arrayMismatch;
using stream_detail::objectMismatch;

void boolScalar(void* t, const Scalar& s, StreamDecoder& d) {
  if (s.kind == Scalar::kNull) return;
  if (s.kind != Scalar::kBool) return d.typeMismatch(s, "bool");
  *static_cast<bool*>(t) = s.b;
}

void stringScalar(void* t, const Scalar& s, StreamDecoder& d) {
  if (s.kind == Scalar::kNull) return;
  if (s.kind != Scalar::kString) return d.typeMismatch(s, "string");
  static_cast<std::string*>(t)->assign(s.s);
}

void doubleScalar(void* t, const Scalar& s, StreamDecoder& d) {
  double& out = *static_cast<double*>(t);
  switch (s.kind) {
    case Scalar::kNull:
      return;
    case Scalar::kInt:
      out = static_cast<double>(s.i);
      return;
    case Scalar::kUint:
      out = static_cast<double>(s.u);
      return;
    case Scalar::kDouble:
      out = s.d;
      return;
    case Scalar::kHugeNumber:
      return d.numberBeyondFloat(s.s);
    default:
      return d.typeMismatch(s, "float64");
  }
}

void valueFinish(void* t, Value&& v, StreamDecoder&) { *static_cast<Value*>(t) = std::move(v); }
// Unlike the bool, string and number slots, null is stored here as a JSON null and replaces what
// the member held.
void valueScalar(void* t, const Scalar& s, StreamDecoder& d) {
  if (s.kind == Scalar::kHugeNumber) return d.numberBeyondFloat(s.s);
  *static_cast<Value*>(t) = stream_detail::scalarValue(s, true);
}
void valueObject(void* t, StreamDecoder& d) { d.buildValue(t, true, &valueFinish, false); }
void valueArray(void* t, StreamDecoder& d) { d.buildValue(t, true, &valueFinish, true); }

// Raw JSON is kept as re-encoded text, not as the bytes that arrived. Its callers pass
// floatNumbers as false so that large integers are not rounded on the way.
void rawFinish(void* t, Value&& v, StreamDecoder& d) {
  auto text = encode(v);
  if (!text) return d.fail(text.error());
  static_cast<RawJson*>(t)->text = std::move(*text);
}
void rawScalar(void* t, const Scalar& s, StreamDecoder& d) {
  if (s.kind == Scalar::kHugeNumber) return d.numberBeyondFloat(s.s);
  rawFinish(t, stream_detail::scalarValue(s, false), d);
}
void rawObject(void* t, StreamDecoder& d) { d.buildValue(t, false, &rawFinish, false); }
void rawArray(void* t, StreamDecoder& d) { d.buildValue(t, false, &rawFinish, true); }

}  // namespace

// A scalar type has no container form, so its object and array entries report the mismatch and
// push a skipped frame. That frame takes the nested tokens and is popped by the matching close.
const SlotOps SlotTraits<bool>::kOps{&boolScalar, &objectMismatch<stream_detail::kBoolName>,
                                     &arrayMismatch<stream_detail::kBoolName>};
const SlotOps SlotTraits<std::string>::kOps{&stringScalar, &objectMismatch<stream_detail::kStringName>,
                                            &arrayMismatch<stream_detail::kStringName>};
const SlotOps SlotTraits<double>::kOps{&doubleScalar, &objectMismatch<stream_detail::kFloatName>,
                                       &arrayMismatch<stream_detail::kFloatName>};
const SlotOps SlotTraits<Value>::kOps{&valueScalar, &valueObject, &valueArray};
const SlotOps SlotTraits<RawJson>::kOps{&rawScalar, &rawObject, &rawArray};

void StreamDecoder::typeMismatch(std::string_view got, std::string_view want) {
  if (failed()) return;
  status_ = std::unexpected(typeErrorText(got, want, path()));
}

void StreamDecoder::typeMismatch(const Scalar& got, std::string_view want, bool withLiteral) {
  // Leaves before any text is formatted, since a later error would be dropped anyway.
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
    case Scalar::kHugeNumber:
      what = withLiteral ? fmt::format("number {}", got.s) : "number";
      break;
  }
  typeMismatch(what, want);
}

void StreamDecoder::numberBeyondFloat(std::string_view text) {
  if (failed()) return;
  const DecodePath p = path();
  std::string message = fmt::format("the number {} is beyond the range of a 64-bit float", text);
  // A value at the root has no member path, so the prefix is added only when there is one, as in
  // "limits.max: the number 1e999 is beyond ...".
  if (!p.parts.empty()) message = fmt::format("{}: {}", p.text(), message);
  status_ = std::unexpected(Error(std::move(message), ErrorKind::kJsonType));
}

bool StreamDecoder::numberBeyondRange(std::string_view text) {
  if (capture_ != nullptr) {
    // A value being built holds its numbers as doubles, and no double holds this one.
    numberBeyondFloat(text);
    capture_->null();  // keeps the value's shape; the decode has failed already
    return true;
  }
  // The slot decides the outcome: a skipped member drops the number without an error, while the
  // others report it in their own way.
  scalar(Scalar::ofHugeNumber(text));
  return true;
}

void StreamDecoder::fail(Error e) {
  if (!failed()) status_ = std::unexpected(std::move(e));
}

// Only record frames set a member name. Lists and maps add nothing, so an error in the third
// element of "hunks" reads "hunks.oldStart", with no index.
DecodePath StreamDecoder::path() const {
  DecodePath p;
  if (base_ != nullptr) p = *base_;
  for (const Frame& f : stack_) {
    if (!f.member.empty()) p.parts.push_back(f.member);
  }
  return p;
}

void StreamDecoder::null() {
  if (capture_ != nullptr) return capture_->null();
  scalar(Scalar{});
}

void StreamDecoder::boolean(bool b) {
  if (capture_ != nullptr) return capture_->boolean(b);
  scalar(Scalar::ofBool(b));
}

void StreamDecoder::unsignedInteger(uint64_t u) {
  if (capture_ != nullptr) return capture_->unsignedInteger(u);
  scalar(Scalar::ofUint(u));
}

void StreamDecoder::number(double d) {
  if (capture_ != nullptr) return capture_->number(d);
  scalar(Scalar::ofDouble(d));
}

void StreamDecoder::numberWithText(double d, std::string_view text) {
  if (capture_ != nullptr) return capture_->numberWithText(d, text);
  // The literal travels along so that takeInteger can tell -0 from -0.0.
  scalar(Scalar{.kind = Scalar::kDouble, .d = d, .s = text});
}

void StreamDecoder::startArray() {
  if (capture_ != nullptr) return capture_->startArray();
  Slot slot = nextSlot();
  // A skipped container still needs a frame, because endArray pops one for each array opened
  // outside a builder.
  if (slot.ops == nullptr) return pushSkipped(true);
  slot.ops->startArray(slot.target, *this);
}

bool StreamDecoder::membersFromText(std::string_view rest, int depthLeft, TextTaken& taken) {
  // The null test is needed: before the first buildText both pointers are null and would compare
  // equal.
  return capture_ != nullptr && capture_ == text_.get() && text_->membersFromText(rest, depthLeft, taken);
}

void StreamDecoder::closeBuilt(bool isArray) {
  if (capture_ == text_.get()) {
    if (isArray) {
      text_->endArray();
    } else {
      text_->endObject();
    }
    // Closing an inner container leaves the capture in place; only the outermost one ends it.
    if (!text_->done()) return;
    capture_ = nullptr;
    textFinish_(builderTarget_, *text_, *this);
    return;
  }
  // The value builder closes either kind of container the same way.
  builder_->endObject();
  if (!builder_->done()) return;
  // The tree is moved out and the capture cleared before the callback runs, so the decoder is
  // already back to normal slots when it is called. The enclosing frames are untouched, so path()
  // still names this member.
  Value v = builder_->take();
  builder_.reset();
  capture_ = nullptr;
  builderFinish_(builderTarget_, std::move(v), *this);
}

// No frame is pushed, as closeBuilt handles the closing token. The target must stay valid until
// then, which holds for a list element because the list grows only when its next element starts.
void StreamDecoder::buildValue(void* target, bool floatNumbers, FinishValue finish, bool isArray) {
  builder_ = std::make_unique<ValueBuilder>(floatNumbers);
  capture_ = builder_.get();
  builderTarget_ = target;
  builderFinish_ = finish;
  // The decoder has already consumed the opening token, so it is replayed to give the builder a
  // matching start for the close to come.
  if (isArray) {
    builder_->startArray();
  } else {
    builder_->startObject();
  }
}

void StreamDecoder::buildText(void* target, bool floatNumbers, FinishText finish, bool isArray) {
  if (!text_) text_ = std::make_unique<TextBuilder>(floatNumbers);
  // The builder is reused between values, so its earlier text and number mode must be cleared
  // before the opening token is replayed.
  text_->reset(floatNumbers);
  capture_ = text_.get();
  builderTarget_ = target;
  textFinish_ = finish;
  if (isArray) {
    text_->startArray();
  } else {
    text_->startObject();
  }
}

}  // namespace rerev::json
