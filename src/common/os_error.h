#pragma once
// Operating-system errors as texts: an errno's text in lower case ("no such file or
// directory"), and a path error as "op path: text".
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev {

// The text of an errno value, in lower case.
std::string errnoText(int err);
// "OP PATH: errno text"; kind kNotExist for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);
// Whether a path holds a NUL byte. The kernel reads a path only up to its first NUL, so
// such a path names another file than its text says; the file functions refuse it with
// EINVAL ("invalid argument") before any system call.
inline bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace rerev
