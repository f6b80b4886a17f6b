#pragma once
// The wall clock in unix milliseconds, replaceable in tests, and its time texts.
#include <cstdint>
#include <functional>
#include <string>

namespace rerev {

// Unix milliseconds of the wall clock.
int64_t unixMillis();
// A wall clock in unix milliseconds that tests can replace.
using MillisClock = std::function<int64_t()>;
MillisClock systemMillisClock();

// RFC 3339 texts: UTC to the second with "Z" ("2026-12-15T08:41:13Z"), and local time
// with milliseconds and the zone offset, as the logger writes it.
std::string rfc3339UtcSeconds(int64_t unixMs);
std::string rfc3339LocalMillis(int64_t unixMs);

}  // namespace rerev
