#include <nlohmann/json.hpp>

#include "common/json_text_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "common/json_tokens.h"
#include "common/json_writer.h"

namespace rerev::json {
namespace {

// What the writer gives for the value the tokens of `text` build.
std::string viaValue(std::string_view text, bool floatNumbers, int indent = 0) {
  ValueBuilder builder(floatNumbers);
  EXPECT_TRUE(scan(text, builder));
  std::string out;
  Writer w(out, indent);
  w.value(builder.root());
  return out;
}

std::string viaText(TextBuilder& builder, std::string_view text) {
  builder.reset();
  EXPECT_TRUE(scan(text, builder));
  EXPECT_TRUE(builder.done());
  return builder.text();
}

const char* const kTexts[] = {
    R"({})",
    R"([])",
    R"("plain")",
    R"(12)",
    R"(-0)",
    R"(-0.0)",
    R"(1e21)",
    R"(123456789012345678901234567890)",
    R"(18446744073709551615)",
    R"(-9223372036854775808)",
    R"(0.000001)",
    R"(1.5e-7)",
    R"({"b":1,"a":2})",
    R"({"a":1,"a":2,"b":3,"a":{"x":[1,2]}})",
    R"({"z":{"y":1,"x":{"w":[],"v":{}}},"a":[{"d":4,"c":3},null,true,false]})",
    R"({"<k>":"<v>&","k":"\u2028 \ud800 tab\t","\u00e9":1,"e":2,"E":3})",
    R"({"title":"x","id":"task-1","status":"done","subtasks":[{"status":"ready","id":"s"}],"tags":["a","b"]})",
    R"([{"b":[{"d":1,"c":2},{"f":{}}],"a":0},[],[[]],{}])",
    R"({"k":"a","k2":"b","k":"c"})",
    R"({"":1," ":2,"\u0000":3})",
};

TEST(JsonTextBuilder, WritesWhatTheValueWrites) {
  for (bool floatNumbers : {false, true}) {
    TextBuilder builder(floatNumbers);
    for (const char* text : kTexts) {
      EXPECT_EQ(viaText(builder, text), viaValue(text, floatNumbers)) << text << " float=" << floatNumbers;
    }
  }
}

TEST(JsonTextBuilder, ReportsDepthAndRootMembers) {
  TextBuilder builder(true);
  viaText(builder, R"({"s":"x","a":[1,{"q":[2]}],"b":{},"a":7})");
  EXPECT_EQ(builder.depth(), 4);
  EXPECT_EQ(builder.text(), R"({"a":7,"b":{},"s":"x"})");
  auto members = builder.rootMembers();
  ASSERT_EQ(members.size(), 3u);
  const std::string& t = builder.text();
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(t.substr(members[0].begin, members[0].end - members[0].begin), R"("a":7)");
  EXPECT_EQ(t.substr(members[0].valueBegin, members[0].end - members[0].valueBegin), "7");
  EXPECT_EQ(members[2].key, "s");
  EXPECT_EQ(t.substr(members[2].valueBegin, members[2].end - members[2].valueBegin), R"("x")");

  viaText(builder, "5");
  EXPECT_EQ(builder.depth(), 0);
  EXPECT_TRUE(builder.rootMembers().empty());
}

TEST(JsonWriterWritten, LaysOutCompactTextAsTheWriterWould) {
  for (const char* text : kTexts) {
    TextBuilder builder(true);
    std::string compact = viaText(builder, text);
    for (int indent : {0, 2}) {
      // Alone, and as a member of a record already indented.
      std::string alone;
      Writer a(alone, indent);
      a.written(compact);
      EXPECT_EQ(alone, viaValue(text, true, indent)) << text;

      std::string nested;
      Writer n(nested, indent);
      n.beginObject();
      n.key("list");
      n.beginArray();
      n.written(compact);
      n.written(compact);
      n.endArray();
      n.endObject();
      std::string want;
      Writer wv(want, indent);
      ValueBuilder vb(true);
      ASSERT_TRUE(scan(text, vb));
      wv.beginObject();
      wv.key("list");
      wv.beginArray();
      wv.value(vb.root());
      wv.value(vb.root());
      wv.endArray();
      wv.endObject();
      EXPECT_EQ(nested, want) << text;
    }
  }
}

}  // namespace
}  // namespace rerev::json
