#pragma once
// A URL fit for messages: the password of its user information written as `mask`,
// by default "xxxxx" (the HTTP client's errors write "***"). Anything else is left as it is.
//
// A URL may also carry secrets in its query: the second form masks, besides, the value
// of every query parameter whose key (decoded, in any case) is one of `secretKeys`,
// however often it occurs. It works on text that does not parse as a URL too, since
// that is when a URL is quoted in an error.
#include <initializer_list>
#include <string>
#include <string_view>

namespace rerev {

std::string redactUrl(std::string_view url, std::string_view mask = "xxxxx");
std::string redactUrl(std::string_view url, std::string_view mask, std::initializer_list<std::string_view> secretKeys);

}  // namespace rerev
