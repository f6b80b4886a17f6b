#pragma once
// Lexical path handling on Unix (not std::filesystem's rules): clean removes "." and
// empty elements, resolves ".." against the element before it (none above "/"), and
// gives "." for an empty result; no link is looked at.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev::path {

std::string clean(std::string_view p);                       // "" and "a/.." give "."
std::string join(std::initializer_list<std::string_view> parts);  // non-empty parts joined by "/", cleaned
std::string join(const std::vector<std::string>& parts);
Result<std::string> rel(std::string_view base, std::string_view target);  // "cannot make T relative to B" when impossible
bool isAbs(std::string_view p);
// `p` joined to the working directory when relative, then cleaned.
Result<std::string> abs(std::string_view p);
std::string base(std::string_view p);  // last element; "." for "", "/" for "/"
std::string dir(std::string_view p);   // all but the last element, cleaned
std::string ext(std::string_view p);   // from the last "." of the last element; "" without one
std::string toSlash(std::string_view p);

}  // namespace rerev::path
