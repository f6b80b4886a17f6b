#pragma once
// The answer of "daemon.health" and of the namespace health probes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"

namespace rerev::daemon {

struct HealthResponse {
  std::string name;
  std::string status;
  std::string protocolVersion;
  int64_t pid = 0;
  std::map<std::string, std::string> namespaces;
  std::map<std::string, std::vector<std::string>> methods;
  std::vector<std::string> subscribedTopics;

  static constexpr auto fields() {
    using R = HealthResponse;
    using json::field;
    return json::Fields{field("name", &R::name),
                        field("status", &R::status),
                        field("protocolVersion", &R::protocolVersion),
                        field("pid", &R::pid),
                        field("namespaces", &R::namespaces),
                        field("methods", &R::methods),
                        field("subscribedTopics", &R::subscribedTopics)};
  }
};

// The health answer for the given subscribed topics (already sorted).
HealthResponse buildHealthResponse(std::vector<std::string> subscribedTopics);

// The encoded answer of a namespace's health probe ("tasks.health" and the like), or
// null when `method` is none of the four probes.
const json::RawJson* namespaceHealthAnswer(std::string_view method);

}  // namespace rerev::daemon
