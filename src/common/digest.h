#pragma once
// Digests as lowercase hex.
#include <array>
#include <string>
#include <string_view>

namespace rerev {

std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// The same 64 digits held by value, for callers that hash many short texts and keep
// a part of the digits or only compare them: nothing is allocated.
struct Sha256HexText {
  std::array<char, 64> digits{};
  std::string_view text() const { return {digits.data(), digits.size()}; }
};
Sha256HexText sha256HexText(std::string_view data);

// SHA-256 of a text handed over in pieces, for long texts that need not be held
// whole: the digits equal sha256Hex of the pieces joined.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  Sha256HexText finish();  // once, after the last piece

 private:
  struct State;
  State* state_;
};
std::string md5Hex(std::string_view data);

}  // namespace rerev
