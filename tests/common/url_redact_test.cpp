// URLs as messages quote them: no password readable, everything else as written.
#include "common/url_redact.h"

#include <gtest/gtest.h>

namespace rerev {
namespace {

TEST(UrlRedact, UserInformationPasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:tok3n@api.example/x", "https://user:xxxxx@api.example/x"},
      {"https://:tok3n@api.example", "https://:xxxxx@api.example"},
      {"https://u:p@ss@h/x?y", "https://u:xxxxx@h/x?y"},  // the last "@" ends the user information
      {"https://user@api.example/x", "https://user@api.example/x"},
      {"https://api.example/x@y:z", "https://api.example/x@y:z"},
      {"no scheme:pw@host", "no scheme:pw@host"},
      // Without secret keys the query is left alone, as a URL's redacted form leaves it.
      {"https://h/x?password=p", "https://h/x?password=p"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redactUrl(url), want) << url;
  EXPECT_EQ(redactUrl("https://u:tok3n@h", "***"), "https://u:***@h");
}

TEST(UrlRedact, EverySecretQueryValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"unix:///s?password=hunter2&db=1", "unix:///s?password=xxxxx&db=1"},
      {"redis://h?password=one&password=two", "redis://h?password=xxxxx&password=xxxxx"},
      {"redis://h?xpassword=1&password=secret", "redis://h?xpassword=1&password=xxxxx"},
      {"redis://h?password=secret&xpassword=1", "redis://h?password=xxxxx&xpassword=1"},
      {"redis://u:pw1@h:1/0?db=2&password=pw2", "redis://u:xxxxx@h:1/0?db=2&password=xxxxx"},
      {"redis://h?PassWord=s1&pass%77ord=s2&pass+word=kept", "redis://h?PassWord=xxxxx&pass%77ord=xxxxx&pass+word=kept"},
      {"redis://h?password=s#password=frag", "redis://h?password=xxxxx#password=frag"},
      {"redis://h?password=a=b&&password=", "redis://h?password=xxxxx&&password=xxxxx"},
      {"redis://h?password&passwords=kept", "redis://h?password&passwords=kept"},
      {"redis://h:0x?password=s", "redis://h:0x?password=xxxxx"},  // text that is no valid URL
      {"h?password=s", "h?password=xxxxx"},
      {"redis://h/0", "redis://h/0"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redactUrl(url, "xxxxx", {"password"}), want) << url;
  EXPECT_EQ(redactUrl("https://h?token=t&key=k&x=1", "***", {"token", "key"}), "https://h?token=***&key=***&x=1");
}

}  // namespace
}  // namespace rerev
