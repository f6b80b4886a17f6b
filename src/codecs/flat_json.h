#pragma once
// A JSON document read once into one flat, read-only tree, for the JSON resolver: the
// nodes in one array, every text in one buffer, each object's members sorted by key
// (a repeated key keeps its last value, as json::parse keeps it), and each node
// carrying a hash of its value.
//
// Equality is that of codecs/json_equality.h, which the structured merge uses: the same
// compact JSON text. Equal values always hash alike, so a hash mismatch settles most
// comparisons without walking either tree; equal hashes are confirmed by a walk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace rerev::codecs {

class FlatJson {
 public:
  // kNumberText: a number no float64 holds, kept as its own text (text()).
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kNumberText, kString, kArray, kObject };
  using NodeId = uint32_t;

  struct Member {
    size_t keyOffset;
    uint32_t keyLength;
    NodeId value;
  };

  // One value of one document; a default Ref is a null standing for a missing value.
  struct Ref {
    const FlatJson* doc = nullptr;
    NodeId id = 0;

    Kind kind() const { return doc ? doc->nodes_[id].kind : Kind::kNull; }
    uint64_t hash() const;
    bool boolean() const { return doc->nodes_[id].i != 0; }
    int64_t integer() const { return doc->nodes_[id].i; }
    uint64_t unsignedInteger() const { return doc->nodes_[id].u; }
    double number() const { return doc->nodes_[id].d; }
    std::string_view text() const;
    // The members of an object, in ascending byte order of their keys.
    std::span<const Member> members() const;
    std::string_view key(const Member& m) const { return {doc->text_.data() + m.keyOffset, m.keyLength}; }
    Ref at(NodeId child) const { return Ref{doc, child}; }
    // The elements of an array, in order.
    std::span<const NodeId> elements() const;
  };

  // Reads exactly one JSON value with json::scan's syntax rules and errors.
  static Result<FlatJson> parse(std::string_view text);

  Ref root() const { return Ref{this, 0}; }

  // Whether two values are the same (sameValue of their json::Value forms), without
  // native recursion.
  static bool equal(Ref a, Ref b);

  // Writes the value as json::Writer::value writes its json::Value form.
  static void write(Ref v, json::Writer& w);

 private:
  friend class FlatJsonBuilder;

  struct Node {
    uint64_t hash = 0;
    union {
      int64_t i = 0;
      uint64_t u;
      double d;
      size_t offset;  // texts and number texts: into text_; arrays: into elements_; objects: into members_
    };
    uint32_t length = 0;  // texts: bytes; containers: children
    Kind kind = Kind::kNull;
  };

  std::vector<Node> nodes_;
  std::vector<Member> members_;
  std::vector<NodeId> elements_;
  std::string text_;
};

}  // namespace rerev::codecs
