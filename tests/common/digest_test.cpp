/*
 * These tests compare digests, random ids and time texts with fixed expected values or patterns.
 * The streaming SHA-256 is checked against the one-shot function. The local time checks change the
 * process time zone between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/clock.h"
#include "common/digest.h"
#include "common/random_id.h"

namespace rerev {
namespace {

TEST(Digest, HexDigests) {
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256HexText("abc").text(), sha256Hex("abc"));
  EXPECT_EQ(sha256HexText("").text(), sha256Hex(""));
  std::string longText;
  for (int i = 0; i < 5000; ++i) longText += "piece " + std::to_string(i) + ";";
  // SHA-256 works on 64-byte blocks, so these steps feed it single bytes, just under a block,
  // exact blocks, several blocks with a remainder, and everything at once.
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, longText.size()}) {
    Sha256Stream stream;
    for (size_t at = 0; at < longText.size(); at += step) stream.update(std::string_view(longText).substr(at, step));
    EXPECT_EQ(stream.finish().text(), sha256Hex(longText)) << step;
  }
  EXPECT_EQ(Sha256Stream().finish().text(), sha256Hex(""));
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha1Hex(std::string("a\0b", 3)), sha1Hex(std::string("a\0b", 3)));
  // The explicit length keeps the NUL inside the string; hashing must cover all three bytes rather
  // than stop after "a".
  EXPECT_NE(sha1Hex(std::string("a\0b", 3)), sha1Hex("a"));
}

TEST(Digest, UuidsAreVersionFour) {
  // The fixed 4 is the version digit, and the group after it must start with 8, 9, a or b, the
  // standard variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = newUuid(), b = newUuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  std::string id = newId("task");
  EXPECT_EQ(id.substr(0, 5), "task-");
  EXPECT_TRUE(std::regex_match(id.substr(5), form)) << id;
}

TEST(Digest, Clocks) {
  int64_t before = unixMillis();
  int64_t now = systemMillisClock()();
  EXPECT_GE(now, before);
  // The bound is in milliseconds, so a clock returning seconds would fall far below it.
  EXPECT_GT(now, int64_t{1700000000000});
}

TEST(Digest, Rfc3339Texts) {
  EXPECT_EQ(rfc3339UtcSeconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UtcSeconds(1765788073999), "2025-12-15T08:41:13Z");
  // Times before the epoch round down, so -1 ms belongs to the second before it; rounding toward
  // zero would give 1970.
  EXPECT_EQ(rfc3339UtcSeconds(-1), "1969-12-31T23:59:59Z");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339LocalMillis(1765788073007), "2025-12-15T08:41:13.007Z");
  EXPECT_EQ(rfc3339LocalMillis(-1), "1969-12-31T23:59:59.999Z");
  // POSIX zone strings count hours west as positive, so 3:30 here means -03:30, and 08:41:13 UTC
  // becomes 05:11:13.
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(rfc3339LocalMillis(1765788073007), "2025-12-15T05:11:13.007-03:30");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(rfc3339LocalMillis(1765788073007), "2025-12-15T09:41:13.007+01:00");
}

}  // namespace
}  // namespace rerev
