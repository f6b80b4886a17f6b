#pragma once
// The process-wide levelled text logger on stderr: one line per record of
// key=value pairs, time, level, msg, then the record's attributes in order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rerev::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The level from ZENK_LOG_LEVEL, else LOG_LEVEL, else "INFO", mapped as the daemon does.
Level levelFromEnvironment();
Level parseLevel(std::string_view text);

// Sets up the process-wide logger (called once at start-up; default is info on stderr).
void init(Level minLevel);
bool enabled(Level level);

// One attribute; values are formatted as text by the caller's choice of constructor.
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int64_t v);
  Attr(std::string k, int v) : Attr(std::move(k), static_cast<int64_t>(v)) {}
  Attr(std::string k, uint64_t v);
  Attr(std::string k, double v);
  Attr(std::string k, bool v);
  // A list of texts, written "[a b c]".
  Attr(std::string k, const std::vector<std::string>& v);
};

void write(Level level, std::string_view msg, const std::vector<Attr>& attrs = {});
inline void debug(std::string_view msg, const std::vector<Attr>& a = {}) { write(Level::kDebug, msg, a); }
inline void info(std::string_view msg, const std::vector<Attr>& a = {}) { write(Level::kInfo, msg, a); }
inline void warn(std::string_view msg, const std::vector<Attr>& a = {}) { write(Level::kWarn, msg, a); }
inline void error(std::string_view msg, const std::vector<Attr>& a = {}) { write(Level::kError, msg, a); }

// The text of one record without the trailing newline (for tests).
std::string formatRecord(int64_t unixMs, Level level, std::string_view msg, const std::vector<Attr>& attrs);

}  // namespace rerev::log
