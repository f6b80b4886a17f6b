#pragma once
// The names in the process environment, read under the lock that guards the
// environment against the threads that change it (common/subprocess.h).
#include <string>
#include <vector>

namespace rerev {

std::vector<std::string> processEnvNames();

}  // namespace rerev
