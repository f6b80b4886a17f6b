#pragma once
// Digests as lowercase hex, random identifiers, clocks and time texts.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rerev {

std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);

// A random UUID of version 4 from a CSPRNG, lowercase with dashes.
std::string newUuid();
// A kind word, "-" and a random UUID ("task-…", "conflict-…").
std::string newId(std::string_view kind);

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
