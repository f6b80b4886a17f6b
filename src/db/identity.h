#pragma once
// Identities of rows: hashes of their parts' texts.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rerev::db {

// One part of an identity: its default text form is what gets hashed. A null part (a
// default-constructed IdentityPart, or nullptr) is the empty text; integers are
// decimal, booleans "true"/"false", doubles as %v writes them.
class IdentityPart {
 public:
  IdentityPart() = default;
  IdentityPart(std::nullptr_t) {}
  IdentityPart(std::string_view s) : text_(s) {}
  IdentityPart(const std::string& s) : text_(s) {}
  IdentityPart(const char* s) : text_(s == nullptr ? "" : s) {}
  IdentityPart(bool b) : text_(b ? "true" : "false") {}
  IdentityPart(double d);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  IdentityPart(T i) : text_(std::to_string(i)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The lowercase hex MD5 (32 characters) of the parts' texts joined by the byte 0x1F.
std::string identityKey(std::initializer_list<IdentityPart> parts);
std::string identityKeyOf(const std::vector<IdentityPart>& parts);
// The first 15 hex digits of identityKey as a number: 0 <= id < 2^60.
int64_t legacyId(std::initializer_list<IdentityPart> parts);
int64_t legacyIdOf(const std::vector<IdentityPart>& parts);

}  // namespace rerev::db
