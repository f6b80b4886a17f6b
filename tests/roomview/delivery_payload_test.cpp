// A delivery payload is written as its value is, compact or indented, however often and
// from however many deliveries it is written.
#include "roomview/delivery_payload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "common/record.h"
#include "roomview/room_actions.h"

namespace rerev::roomview {
namespace {

// The expected text is built by hand with a json::Writer and compared with what toText makes of
// two actions that hold the same payload.
TEST(DeliveryPayload, IsWrittenAsItsValueCompactAndIndented) {
  const std::vector<json::Value> values = {
      json::Value{{"type", "region_broadcast"}, {"version", 7}, {"ranges", {{{"start", 1}, {"end", 3}}}}},
      json::Value{{"text", "<a & b>\u2028\u2029\n\"q\""}, {"pi", 3.14159}, {"big", 1e300}, {"neg", -0.5}},
      json::Value{{"nested", {{"empty", json::Value::object()}, {"list", json::Value::array()}, {"n", nullptr}}}},
      json::Value::array({1, "two", json::Value{{"three", 3}}}),
  };
  for (const json::Value& v : values) {
    RoomRuntimeAction a;
    a.kind = kActionDeliver;
    a.clientId = "c1";
    a.payload = json::deepCopy(v);
    // Copying the action puts one payload into two deliveries of the same array.
    RoomRuntimeAction copy = a;
    // Indent 0 comes again after 2, so a text kept from an earlier write at another indent would
    // show up as a mismatch.
    for (int indent : {0, 2, 0}) {
      std::string want;
      json::Writer w(want, indent);
      w.beginArray();
      for (int i = 0; i < 2; ++i) {
        // Only these three members are expected, because the action's other fields are unset and
        // so are not written.
        w.beginObject();
        w.key("kind");
        w.string(kActionDeliver);
        w.key("clientId");
        w.string("c1");
        w.key("payload");
        w.value(v);
        w.endObject();
      }
      w.endArray();
      EXPECT_EQ(json::toText(std::vector<RoomRuntimeAction>{a, copy}, indent).value(), want) << indent;
    }
  }
}

TEST(DeliveryPayload, IsLeftOutWhenEmptyAndFailsAsItsValueWould) {
  // Null, {} and [] all count as empty here, and the payload key disappears with them.
  for (const json::Value& empty : {json::Value(), json::Value::object(), json::Value::array()}) {
    RoomRuntimeAction a;
    a.kind = kActionDeliver;
    a.payload = json::deepCopy(empty);
    EXPECT_EQ(json::toText(a).value(), R"({"kind":"deliver"})") << empty.dump();
  }
  RoomRuntimeAction blank;  // a text is a value of its own, as the writer has always taken it
  blank.kind = kActionDeliver;
  blank.payload = json::Value("");
  EXPECT_EQ(json::toText(blank).value(), R"({"kind":"deliver","payload":""})");
  RoomRuntimeAction a;
  a.kind = kActionDeliver;
  // NaN has no JSON form, so encoding must fail, and with the same error text as the bare value
  // gives.
  a.payload = json::Value{{"x", std::nan("")}};
  auto text = json::toText(a);
  auto value = json::encode(json::Value{{"x", std::nan("")}});
  ASSERT_FALSE(text.has_value());
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(text.error().text(), value.error().text());
}

TEST(DeliveryPayload, ReadsAsItsValue) {
  DeliveryPayload p = json::Value{{"type", "x"}, {"n", 1}};
  EXPECT_EQ(p["type"], "x");
  EXPECT_TRUE(p["missing"].is_null());
  // Member order plays no part in equality.
  EXPECT_EQ(p, (json::Value{{"n", 1}, {"type", "x"}}));
  const json::Value& v = p;
  EXPECT_EQ(v.size(), 2u);
  // A default payload holds null, and looking up a member in it gives null too.
  EXPECT_TRUE(DeliveryPayload()["type"].is_null());
  EXPECT_TRUE(DeliveryPayload().value().is_null());
}

}  // namespace
}  // namespace rerev::roomview
