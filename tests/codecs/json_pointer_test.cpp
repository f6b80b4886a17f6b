/*
 * Checks reading and writing inside a document by JSON Pointer, where a failed read gives nullptr
 * and a failed write gives false.
 */
#include "codecs/json_pointer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace rerev::codecs {
namespace {

TEST(JsonPointer, GetAndSet) {
  auto doc = json::parse(R"({"a/b":1,"m~n":2,"list":[10,20],"n":null})").value();
  // In a pointer "~1" stands for a slash and "~0" for a tilde.
  EXPECT_EQ(*getPointerValue(doc, "/a~1b"), 1);
  EXPECT_EQ(*getPointerValue(doc, "/m~0n"), 2);
  EXPECT_EQ(*getPointerValue(doc, "/list/+1"), 20);
  EXPECT_EQ(getPointerValue(doc, "/list/2"), nullptr);
  // A member holding null reads the same as a missing one.
  EXPECT_EQ(getPointerValue(doc, "/n"), nullptr);
  EXPECT_EQ(getPointerValue(doc, "a"), nullptr);
  EXPECT_EQ(getPointerValue(doc, ""), &doc);

  json::Value v = json::Value::object();
  EXPECT_FALSE(setPointerValue(v, "", 1));
  EXPECT_FALSE(setPointerValue(v, "/missing/0", 1));  // the new array has no element 0
  // Missing objects on the way are created.
  EXPECT_TRUE(setPointerValue(v, "/outer/inner", 5));
  EXPECT_EQ(v["outer"]["inner"], 5);
  EXPECT_TRUE(setPointerValue(v, "/", "empty-key"));
  EXPECT_EQ(v[""], "empty-key");
  json::Value arr = json::parse("[1,2]").value();
  // Arrays never grow here: neither "-" nor the index just past the end appends.
  EXPECT_FALSE(setPointerValue(arr, "/-", 3));
  EXPECT_FALSE(setPointerValue(arr, "/2", 3));
  EXPECT_TRUE(setPointerValue(arr, "/1", 3));
  EXPECT_EQ(arr[1], 3);
}

}  // namespace
}  // namespace rerev::codecs
