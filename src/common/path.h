#pragma once
// Lexical path handling as Go's path/filepath on Unix (not std::filesystem's rules).
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rerev::path {

std::string clean(std::string_view p);                       // filepath.Clean
std::string join(std::initializer_list<std::string_view> parts);  // filepath.Join
std::string join(const std::vector<std::string>& parts);
Result<std::string> rel(std::string_view base, std::string_view target);  // filepath.Rel, Go's error texts
bool isAbs(std::string_view p);
// filepath.Abs: `p` joined to the working directory when relative, then cleaned.
Result<std::string> abs(std::string_view p);
std::string base(std::string_view p);  // filepath.Base
std::string dir(std::string_view p);   // filepath.Dir
std::string ext(std::string_view p);   // filepath.Ext
std::string toSlash(std::string_view p);

}  // namespace rerev::path
