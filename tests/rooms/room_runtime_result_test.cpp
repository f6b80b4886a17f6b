/*
 * Checks the exact JSON text of a result built by hand: which fields appear, in what order, and
 * how an absent action list differs from a filled one.
 */
#include "rooms/room_runtime_result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rerev::rooms {
namespace {

TEST(RoomRuntimeResult, ActionsNullUntilOneIsAppended) {
  RoomRuntimeResult r;
  r.stats.nextWakeDelayMs = -1;
  // Appending nothing must leave the optional list unset, so the text shows null and not [].
  appendActions(r, {});
  auto text = json::toText(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind(R"({"actions":null,"stats":{"activeRoomCount":0,)", 0), 0u) << *text;
  EXPECT_NE(text->find(R"("nextWakeDelayMs":-1}})"), std::string::npos) << *text;

  roomview::RoomRuntimeAction ping;
  ping.kind = roomview::kActionSendPing;
  ping.clientId = "c1";
  // The list is still unset here, so emplace has to create it; the later append must keep this
  // ping in front of the delivery.
  r.actions.emplace().push_back(ping);
  roomview::RoomRuntimeAction deliver;
  deliver.kind = roomview::kActionDeliver;
  deliver.transportId = "t1";
  deliver.payload = json::Value{{"type", "x"}, {"a", 1}};
  appendActions(r, {deliver});
  r.joined = true;
  text = json::toText(r);
  EXPECT_EQ(text->rfind(R"({"actions":[{"kind":"send_ping","clientId":"c1"},)"
                        R"({"kind":"deliver","transportId":"t1","payload":{"a":1,"type":"x"}}],"stats":)",
                        0),
            0u)
      << *text;
  EXPECT_NE(text->find(R"(,"joined":true})"), std::string::npos) << *text;
}

}  // namespace
}  // namespace rerev::rooms
