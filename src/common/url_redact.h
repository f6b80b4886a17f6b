#pragma once
// A URL fit for messages: the password of its user information written as "xxxxx",
// as Go's url.URL.Redacted writes it. Anything else is left as it is.
#include <string>
#include <string_view>

namespace rerev {

std::string redactURL(std::string_view url);

}  // namespace rerev
