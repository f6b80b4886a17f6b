#pragma once
// Operating-system errors in Go's text forms: errno texts as Go's syscall package
// prints them ("no such file or directory") and *os.PathError's "op path: text".
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev {

// The text of an errno value, lower-case as Go prints it.
std::string errnoText(int err);
// "OP PATH: errno text"; kind kNotExist for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace rerev
