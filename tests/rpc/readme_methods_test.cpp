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
// Bare handler names: those a table row begins with (the rooms' table), and any that
// begins "room" (the member names the rooms' params use aside).
const std::regex kTableRowStart(R"(\n\|([^|\n]*)\|)");
const std::regex kBareName(R"(`([a-z][A-Za-z]*)`)");
const std::regex kRoomName(R"(`(room[A-Z][A-Za-z]*)`)");
const std::set<std::string> kRoomParams = {"roomKey", "roomCleanupDelayMs"};

TEST(Readme, EveryMethodItNamesIsServed) {
  const std::string readme = readReadme();
  ASSERT_FALSE(readme.empty());
  std::set<std::string> names;
  for (const std::regex* pattern : {&kNamespacedName, &kRequestMethod}) {
    for (std::sregex_iterator it(readme.begin(), readme.end(), *pattern), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  for (std::sregex_iterator row(readme.begin(), readme.end(), kTableRowStart), end; row != end; ++row) {
    const std::string cell = (*row)[1].str();
    for (std::sregex_iterator it(cell.begin(), cell.end(), kBareName); it != end; ++it) names.insert((*it)[1].str());
  }
  for (std::sregex_iterator it(readme.begin(), readme.end(), kRoomName), end; it != end; ++it) {
    if (!kRoomParams.contains((*it)[1].str())) names.insert((*it)[1].str());
  }
  EXPECT_GE(names.size(), 5u) << "the README names the methods a host starts with";
  for (const char* room : {"roomJoin", "roomEnqueueRegionUpdate", "roomLeave", "loadRoomRegions", "roomPoll",
                           "roomRecordPong", "roomFlushBufferedRegions", "roomCancelDisconnectCleanup"}) {
    EXPECT_TRUE(names.contains(room)) << "the README's rooms table names " << room;
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(findRoute(name) != nullptr || kServedOutsideTheTable.contains(name))
        << "the README names " << name << ", which the daemon does not serve";
  }
}

}  // namespace
}  // namespace rerev::rpc
