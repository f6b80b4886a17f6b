#pragma once
// A URL fit for messages: the password of its user information written as `mask`,
// by default "xxxxx" as Go's url.URL.Redacted writes it (Go's HTTP client writes "***"
// in its errors). Anything else is left as it is.
#include <string>
#include <string_view>

namespace rerev {

std::string redactURL(std::string_view url, std::string_view mask = "xxxxx");

}  // namespace rerev
