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

// The members of an object read straight from its text when they are already in
// written form, and token by token otherwise; either way the same text comes out.
struct FromTextCase {
  const char* text;
  bool fromText;  // whether the members are taken from the text
};

const FromTextCase kFromTextCases[] = {
    {R"({})", true},
    {R"({"a":1,"b":[true,false,null],"c":{"d":"x","e":[]}})", true},
    {R"({ "a" : 1 ,
  "b": [ 2, {"c": "d"} ] })", true},  // white space outside strings is left out
    {R"({"b":1,"a":2})", true},          // sorted as written
    {R"({"a":1,"a":2})", true},          // a repeated key keeps its last value
    {R"({"a":{"z":1,"y":2},"b":0})", true},
    {R"({"s":"tab\t quote\" slash\\ line\n\r \u0001 \u003c\u003e\u0026 \u2028\u2029"})", true},
    {"{\"s\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbd\"}", true},  // U+FFFD itself is written raw
    {R"({"n":[0,-1,42,123456789012345,1.5,-0.25,1e+21,-0,1e-7]})", true},
    {R"({"s":"\/"})", false},        // an escape the writer does not use
    {R"({"s":"\b\f"})", false},
    {R"({"s":"\u0041"})", false},
    {R"({"s":"\u003C"})", false},    // upper-case hex
    {R"({"s":"\u000a"})", false},    // a control character with a short form
    {R"({"s":"\ud83d\ude00"})", false},
    {R"({"s":"\ufffd"})", false},
    {R"({"s":"<b>&"})", false},
    {"{\"s\":\"\xe2\x80\xa8\"}", false},  // U+2028 raw
    {"{\"s\":\"bad \xff byte\"}", false},
    {"{\"s\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
    {R"({"k\"ey":1})", false},       // a key with an escape
    {R"({"<":1})", false},
    {R"({"n":1.0})", false},
    {R"({"n":1E5})", false},
    {R"({"n":100000000000000000001})", false},
    {R"({"n":12345678901234567})", false},
    {R"({"n":0.1000})", false},
    {R"({"n":[1,2,{"m":-0.0}]})", false},
};

TEST(JsonTextBuilder, TakesMembersFromTextOnlyInWrittenForm) {
  for (bool floatNumbers : {false, true}) {
    for (const auto& c : kFromTextCases) {
      std::string_view text = c.text;
      TextBuilder direct(floatNumbers);
      direct.startObject();
      TextTaken taken;
      bool took = direct.membersFromText(text.substr(1), kMaxDepth, taken);
      EXPECT_EQ(took, c.fromText) << c.text;
      if (took) {
        EXPECT_EQ(text.substr(1 + taken.bytes), "}") << c.text;
        direct.endObject();
        ASSERT_TRUE(direct.done());
      } else {
        EXPECT_EQ(direct.text(), "{") << c.text;  // left as it was
      }
      // Through the reader, which offers the text at every object.
      TextBuilder builder(floatNumbers);
      EXPECT_EQ(viaText(builder, text), viaValue(text, floatNumbers)) << c.text << " float=" << floatNumbers;
      if (took) { EXPECT_EQ(direct.text(), builder.text()) << c.text; }
    }
  }
}

TEST(JsonTextBuilder, LeavesBadOrDeepMembersToTheTokens) {
  const char* const bad[] = {
      R"({"a":1,})", R"({"a" 1})", R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":tru})",
      R"({"a":[1,]})", R"({"a":"x)", "{\"a\":\"ctl\x01\"}", R"({1:2})", R"({"a":1)",
  };
  for (const char* text : bad) {
    TextBuilder builder(true);
    builder.startObject();
    TextTaken taken;
    EXPECT_FALSE(builder.membersFromText(std::string_view(text).substr(1), kMaxDepth, taken)) << text;
    EXPECT_FALSE(skipMembersText(std::string_view(text).substr(1), kMaxDepth, taken)) << text;
  }
  // Nesting beyond what is left of the depth.
  TextBuilder builder(true);
  builder.startObject();
  TextTaken taken;
  EXPECT_FALSE(builder.membersFromText(R"("a":[[1]]})", 1, taken));
  EXPECT_TRUE(builder.membersFromText(R"("a":[[1]]})", 2, taken));
  EXPECT_EQ(taken.bytes, 9u);
  EXPECT_EQ(taken.tokens, 6u);  // key, two opening and two closing brackets, one number
}

TEST(JsonTextBuilder, SkipsMembersTheReaderAccepts) {
  const FromTextCase cases[] = {
      {"{\"s\":\"\\/ \\b \\u0041 <&> \xff\",\"n\":[1.0,0.5,-0]}", true},
      {R"({"s":"\ud800"})", false},  // surrogates are the reader's to mend
      {R"({"n":1e400})", false},      // exponents may leave the double range
      {"{\"s\":\"ctl\x1f\"}", false},
  };
  for (const auto& c : cases) {
    TextTaken taken;
    EXPECT_EQ(skipMembersText(std::string_view(c.text).substr(1), kMaxDepth, taken), c.fromText) << c.text;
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

TEST(JsonWriterWritten, IndentsDeepTextAndSkipsEscapedQuotes) {
  // Lines indented past any prepared run of spaces, and strings whose escapes hold
  // quotes, backslashes and brackets.
  std::string text;
  for (int i = 0; i < 80; ++i) text += R"({"k":[)";
  text += R"("a \" {[,:]} \\",1,{})";
  for (int i = 0; i < 80; ++i) text += "]}";
  TextBuilder builder(true);
  std::string compact = viaText(builder, text);
  std::string got;
  Writer w(got, 2);
  w.written(compact);
  EXPECT_EQ(got, viaValue(text, true, 2));
}

}  // namespace
}  // namespace rerev::json
