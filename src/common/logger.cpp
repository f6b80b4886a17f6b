#include "common/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace rerev::log {
namespace {

// The process-wide logger: its minimum level, and the lock that keeps records whole
// on stderr.
std::atomic<int> gMinLevel{static_cast<int>(Level::kInfo)};

Mutex& writeLock() {
  static Mutex m;
  return m;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// A text that a record writes quoted, so that a reader splitting the line on blanks and
// "=" gets it back whole: empty, or holding a blank, "=", a quote, a control character,
// a non-printable or space rune, or invalid UTF-8. A backslash alone does not need quotes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    size_t w;
    char32_t r = utf8::decode(s, i, w);
    if (r == utf8::kRuneError || unicode::isSpace(r) || !unicode::isPrint(r)) return true;
    i += w;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += quote(s);
  } else {
    out += s;
  }
}

// Level names in capitals: ASCII letters, plus
// the two non-ASCII letters whose capitals are ASCII (dotless i and long s).
std::string upperForLevel(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = utf8::decode(s, i, w);
    if (r == 0x131) {
      out.push_back('I');
    } else if (r == 0x17F) {
      out.push_back('S');
    } else if (r >= 'a' && r <= 'z') {
      out.push_back(static_cast<char>(r - 32));
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a lost log line is not worth failing anything for
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Attr::Attr(std::string k, int64_t v) : key(std::move(k)), value(formatInt(v)) {}
Attr::Attr(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, double v) : key(std::move(k)), value(formatFloat(v)) {}
Attr::Attr(std::string k, bool v) : key(std::move(k)), value(formatBool(v)) {}
Attr::Attr(std::string k, const std::vector<std::string>& v) : key(std::move(k)), value("[" + join(v, " ") + "]") {}

Level parseLevel(std::string_view text) {
  std::string up = upperForLevel(text);
  if (up == "DEBUG" || up == "TRACE" || up == "VERBOSE") return Level::kDebug;
  if (up == "WARN" || up == "WARNING") return Level::kWarn;
  if (up == "ERROR") return Level::kError;
  return Level::kInfo;
}

Level levelFromEnvironment() {
  const char* v = std::getenv("ZENK_LOG_LEVEL");
  if (v == nullptr || *v == '\0') v = std::getenv("LOG_LEVEL");
  if (v == nullptr || *v == '\0') v = "INFO";
  return parseLevel(v);
}

void init(Level minLevel) { gMinLevel.store(static_cast<int>(minLevel), std::memory_order_relaxed); }

bool enabled(Level level) { return static_cast<int>(level) >= gMinLevel.load(std::memory_order_relaxed); }

std::string formatRecord(int64_t unixMs, Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  out += "time=";
  out += rfc3339LocalMillis(unixMs);
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendText(out, msg);
  for (const Attr& a : attrs) {
    if (a.key.empty() && a.value.empty()) continue;  // an attribute with neither key nor value says nothing
    out.push_back(' ');
    appendText(out, a.key);
    out.push_back('=');
    appendText(out, a.value);
  }
  return out;
}

void write(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!enabled(level)) return;
  std::string line = formatRecord(unixMillis(), level, msg, attrs);
  line.push_back('\n');
  MutexLock lock(writeLock());
  writeAll(STDERR_FILENO, line);
}

}  // namespace rerev::log
