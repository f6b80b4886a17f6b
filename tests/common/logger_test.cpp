/*
 * Checks the text a log record is turned into and how the active level is chosen. The LoggerTest
 * cases format one fixed instant in a time zone they set themselves, so the expected lines can be
 * compared whole. The LoggerLevel cases cover level names, the environment variables they are read
 * from, and the threshold that init sets. TZ, those variables and the threshold belong to the
 * whole process, so each test sets what it relies on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/logger.h"

namespace rerev::log {
namespace {

// 2025-12-15T08:41:13.123 UTC
constexpr int64_t kAt = 1765788073123;

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a zone set by one test does not carry over into the
  // next. tzset makes the C library read TZ again.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, RecordIsSlogText) {
  std::string line = formatRecord(kAt, Level::kInfo, "request started",
                                  {{"method", "roomJoin"},
                                   {"payload_size", 42},
                                   {"big", uint64_t{18446744073709551615u}},
                                   {"ok", true},
                                   {"ratio", 1.5},
                                   {"large", 1234567.0}});
  EXPECT_EQ(line,
            "time=2025-12-15T08:41:13.123Z level=INFO msg=\"request started\" method=roomJoin payload_size=42 "
            "big=18446744073709551615 ok=true ratio=1.5 large=1.234567e+06");
}

// Spaces, equals signs, quotes, control characters, invalid bytes and the empty string bring on
// quoting; a lone backslash or an accented letter does not. A stray 0xff byte is written as an
// escape, while a genuine U+FFFD is quoted but kept as it is.
TEST_F(LoggerTest, QuotingRule) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb", R"("a\nb")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", "back\\slash"},
      {"/tmp/x:y,z", "/tmp/x:y,z"},
      {"caf\u00e9", "caf\u00e9"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRecord(kAt, Level::kWarn, "m", {{"k", c.value}}),
              "time=2025-12-15T08:41:13.123Z level=WARN msg=m k=" + c.want);
  }
  EXPECT_EQ(formatRecord(kAt, Level::kError, "", {{"a key", "v"}}),
            "time=2025-12-15T08:41:13.123Z level=ERROR msg=\"\" \"a key\"=v");
  EXPECT_EQ(formatRecord(kAt, Level::kDebug, "x", {}), "time=2025-12-15T08:41:13.123Z level=DEBUG msg=x");
}

TEST_F(LoggerTest, LocalTimeCarriesOffset) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour east: 08:41 becomes
  // 09:41+01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatRecord(kAt, Level::kInfo, "x", {}), "time=2025-12-15T09:41:13.123+01:00 level=INFO msg=x");
}

// Case is ignored but spaces are not trimmed, and an unknown name gives kInfo. The dotless i
// matches because its upper case is a plain I.
TEST(LoggerLevel, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {
      {"DEBUG", Level::kDebug}, {"debug", Level::kDebug},  {"Trace", Level::kDebug}, {"verbose", Level::kDebug},
      {"warn", Level::kWarn},   {"WaRnInG", Level::kWarn}, {"error", Level::kError}, {"INFO", Level::kInfo},
      {" debug", Level::kInfo}, {"debug ", Level::kInfo},  {"", Level::kInfo},       {"fatal", Level::kInfo},
      {"warn\u0131ng", Level::kWarn},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.in), c.want) << c.in;
}

TEST(LoggerLevel, FromEnvironment) {
  unsetenv("ZENK_LOG_LEVEL");
  unsetenv("LOG_LEVEL");
  EXPECT_EQ(levelFromEnvironment(), Level::kInfo);
  setenv("LOG_LEVEL", "ERROR", 1);
  EXPECT_EQ(levelFromEnvironment(), Level::kError);
  setenv("ZENK_LOG_LEVEL", "", 1);
  EXPECT_EQ(levelFromEnvironment(), Level::kError);
  setenv("ZENK_LOG_LEVEL", "Warning", 1);
  EXPECT_EQ(levelFromEnvironment(), Level::kWarn);
  // A non-empty but unknown value still wins over LOG_LEVEL, which is ERROR here, and so gives
  // kInfo.
  setenv("ZENK_LOG_LEVEL", " debug", 1);
  EXPECT_EQ(levelFromEnvironment(), Level::kInfo);
}

TEST(LoggerLevel, EnabledFollowsInit) {
  init(Level::kWarn);
  EXPECT_FALSE(enabled(Level::kDebug));
  EXPECT_FALSE(enabled(Level::kInfo));
  EXPECT_TRUE(enabled(Level::kWarn));
  EXPECT_TRUE(enabled(Level::kError));
  init(Level::kDebug);
  EXPECT_TRUE(enabled(Level::kDebug));
  init(Level::kInfo);
}

}  // namespace
}  // namespace rerev::log
