/*
 * Reads the system clock as unix milliseconds and formats such values as text, first splitting
 * each into whole seconds and a remainder of 0 to 999 so that the C library can break the seconds
 * down as UTC or local time.
 */
#include "common/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace rerev {
namespace {

// Whole seconds and the millisecond remainder, rounding towards minus infinity.
void splitMillis(int64_t unixMs, time_t& secs, int& millis) {
  // Division truncates towards zero, so -1 gives 0 and -1; the correction below makes that second
  // -1 and 999 ms, which keeps the remainder printable as three digits.
  int64_t s = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    s -= 1;
  }
  secs = static_cast<time_t>(s);
  millis = static_cast<int>(ms);
}

}  // namespace

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

MillisClock systemMillisClock() { return [] { return unixMillis(); }; }

std::string rfc3339UtcSeconds(int64_t unixMs) {
  time_t secs;
  int millis;
  splitMillis(unixMs, secs, millis);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string rfc3339LocalMillis(int64_t unixMs) {
  time_t secs;
  int millis;
  splitMillis(unixMs, secs, millis);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string out(buf, static_cast<size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The offset as ±hh:mm (Z for UTC): hours and minutes of the offset, seconds dropped.
  long minutes = offset / 60;
  char sign = '+';
  // The sign comes off before the split, since / and % would both give negative parts: -12600 s is
  // -210 minutes, printed as -03:30.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out += buf;
  return out;
}

}  // namespace rerev
