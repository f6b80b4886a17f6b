// The README teaches hosts which methods to call; every method name it mentions must be
// one the daemon serves, so that the text cannot drift from the route table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rpc/routes.h"

namespace rerev::rpc {
namespace {

std::string readReadme() {
  std::ifstream in(REREV_SOURCE_DIR "/README.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names the README may mention that are no row of the route table: the methods the
// daemon answers itself, the notification it sends, and the topics it publishes on.
const std::set<std::string> kServedOutsideTheTable = {
    "daemon.health", "daemon.shutdown", "events.subscribe", "tasks.health", "zenk.health", "semantic.health",
    "ci.health",     "events.publish",  "daemon.logs",      "daemon.lifecycle"};

// The namespaces of the daemon's methods; a backticked `package.json` or `go.sum` is a
// file, not a method.
const std::regex kNamespacedName(
    R"(`((?:ci|daemon|dif|events|git|projections|reads|render|retrieval|runtime|semantic|tasks|zenk)\.[A-Za-z]+)`)");
const std::regex kRequestMethod(R"re("method":"([^"]+)")re");

TEST(Readme, EveryMethodItNamesIsServed) {
  const std::string readme = readReadme();
  ASSERT_FALSE(readme.empty());
  std::set<std::string> names;
  for (const std::regex* pattern : {&kNamespacedName, &kRequestMethod}) {
    for (std::sregex_iterator it(readme.begin(), readme.end(), *pattern), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  EXPECT_GE(names.size(), 5u) << "the README names the methods a host starts with";
  for (const std::string& name : names) {
    EXPECT_TRUE(findRoute(name) != nullptr || kServedOutsideTheTable.contains(name))
        << "the README names " << name << ", which the daemon does not serve";
  }
}

}  // namespace
}  // namespace rerev::rpc
