// The "loadRoomView" and "getRoomViewDigest" handlers through the route table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "rpc/routes.h"
#include "rpc/roomview/handlers_room_view.h"
#include "support/temp_dir.h"
#include "hub/hub.h"

namespace rerev::rpc {
namespace {

// Sends each call through resolveRoute and dispatchRoute, so the route table is tested along with
// the handlers. Every test gets its own temporary directory and hub.
class RoomViewHandlers : public ::testing::Test {
 protected:
  HandlerResult call(std::string_view name, const std::optional<std::string>& params) {
    std::optional<json::Value> parsed;
    if (params) {
      auto v = json::parse(*params);
      EXPECT_TRUE(v.has_value());
      parsed = *v;
    }
    const Route route = resolveRoute(name);
    EXPECT_NE(route.row, nullptr) << name << " has no route";
    // A call without params is passed on as empty text, which is how the missing-params error
    // below is reached.
    return dispatchRoute(ctx_, hub_, name, route, Params{params ? std::string_view(*params) : std::string_view()});
  }
  std::string paramsFor(const std::string& room) const {
    // Nothing in the fixture fills collab.db, so the views come from a database without room data.
    json::Value p = {{"databaseUrl", dir_.file("collab.db")}, {"roomKey", room}};
    return *json::encode(p);
  }

  testing::TempDir dir_{"rerev-roomview-rpc-"};
  Context ctx_ = Context::background();
  hub::Hub hub_;
};

TEST_F(RoomViewHandlers, LoadRoomViewAnswersTheWholeView) {
  auto r = call("loadRoomView", paramsFor("a:r:zenk/task-1"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  auto v = json::parse((*r)->text);
  ASSERT_TRUE(v.has_value());
  // A task room draws on two rooms, its own first and then the main room of the same repository.
  EXPECT_EQ((*v)["sourceRoomKeys"], json::Value::array({"a:r:zenk/task-1", "a:r:main"}));
  EXPECT_EQ((*v)["regions"], json::Value::array());
  EXPECT_EQ((*v)["claimsSupported"], false);
  // A match at position 0 fixes which members are written first.
  EXPECT_EQ((*r)->text.rfind(R"({"roomKey":"a:r:zenk/task-1","sourceRoomKeys":)", 0), 0u) << (*r)->text;
}

TEST_F(RoomViewHandlers, DigestMatchesTheView) {
  auto full = call("loadRoomView", paramsFor("a:r:main"));
  auto digest = call("getRoomViewDigest", paramsFor("a:r:main"));
  ASSERT_TRUE(full.has_value() && digest.has_value());
  auto f = json::parse((*full)->text);
  auto d = json::parse((*digest)->text);
  // Two separate calls must agree on the digest as long as the room does not change between them.
  EXPECT_EQ((*d)["roomDigest"], (*f)["roomDigest"]);
  EXPECT_EQ((*d)["latestVersion"], 0);
  EXPECT_EQ((*digest)->text.rfind(R"({"roomKey":"a:r:main","sourceRoomKeys":["a:r:main"],"latestVersion":0,)", 0), 0u)
      << (*digest)->text;
  // The digest answer has exactly five members, so a member added to it fails here.
  EXPECT_EQ((*d).size(), 5u);
}

TEST_F(RoomViewHandlers, ParameterAndViewErrorsFailTheCall) {
  // A number where roomKey needs text fails the call.
  auto wrongType = call("loadRoomView", std::string(R"({"roomKey": 5})"));
  ASSERT_FALSE(wrongType.has_value());
  auto noParams = call("getRoomViewDigest", std::nullopt);
  ASSERT_FALSE(noParams.has_value());
  EXPECT_EQ(noParams.error().text(), missingParamsError().text());
  // The params are present but lack the database URL, so the error differs from the one for
  // missing params.
  auto noUrl = call("getRoomViewDigest", std::string(R"({"roomKey": "a:r:main"})"));
  ASSERT_FALSE(noUrl.has_value());
  EXPECT_EQ(noUrl.error().text(), "database URL is required");
  // Keys match without regard to letter case.
  auto folded = call("loadRoomView", R"({"DATABASEURL": ")" + dir_.file("x.db") + R"(", "roomkey": "k"})");
  ASSERT_TRUE(folded.has_value()) << folded.error().text();
}

}  // namespace
}  // namespace rerev::rpc
