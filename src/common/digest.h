#pragma once
// Digests as lowercase hex.
#include <string>
#include <string_view>

namespace rerev {

std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);

}  // namespace rerev
