// A record as a value is the value its written text reads back as, though it is built
// from the members without the text: floats that read back as integers, integers past
// the signed range, texts and keys with invalid UTF-8, free objects whose numbers are
// float64, and a non-finite number, which fails as the writer fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/free_object.h"
#include "common/json.h"
#include "common/record_value.h"

namespace rerev::json {
namespace {

struct NamedWeight {
  std::string name;
  double weight = 0;

  static constexpr auto fields() {
    return Fields{field("name", &NamedWeight::name), field("weight", &NamedWeight::weight, kOmitEmpty)};
  }
};

struct Outer {
  int64_t id = 0;
  uint64_t big = 0;
  bool flag = false;
  std::string text;
  std::optional<std::vector<NamedWeight>> items;
  std::map<std::string, int64_t> counts;
  Value free;
  FreeObject object;
  const std::vector<int64_t>* numbers = nullptr;
  NamedWeight embedded;

  static constexpr auto fields() {
    using R = Outer;
    return Fields{field("id", &R::id),
                  field("big", &R::big),
                  field("flag", &R::flag, kOmitEmpty),
                  field("text", &R::text),
                  field("items", &R::items),
                  field("counts", &R::counts),
                  field("free", &R::free),
                  field("object", &R::object),
                  field("numbers", &R::numbers),
                  field("embedded", &R::embedded, kEmbed)};
  }
};

TEST(RecordValue, IsTheValueItsTextReadsBackAs) {
  const std::vector<int64_t> numbers = {1, -2, 3};
  std::vector<Outer> cases(6);
  cases[0].id = 7;
  cases[1].big = std::numeric_limits<uint64_t>::max();
  cases[1].text =
      "a\xff"
      "b";  // invalid UTF-8, mended on writing
  cases[2].items = std::vector<NamedWeight>{{"x", 3.0}, {"y", 0.5}, {"z", std::pow(2.0, 60)}, {"w", 1e21}, {"v", -0.0}};
  cases[3].counts = {{"k", 1}, {std::string("bad\xc3"), 2}};
  cases[3].free = Value::parse(R"({"n": 1.5, "list": [1, "two", null, {"deep": true}]})");
  cases[3].free["float"] = 4.0;
  cases[4].object.value = Value::object();
  cases[4].object.value["line"] = 3.0;  // free objects hold their numbers as float64
  cases[4].object.value[std::string("k\xfe")] = "v";
  cases[4].numbers = &numbers;
  cases[5].embedded = NamedWeight{"inside", 2.25};
  cases[5].flag = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Outer& o = cases[i];
    auto direct = toValue(o);
    ASSERT_TRUE(direct.has_value()) << i << ": " << direct.error().text();
    // The same record written by hand (the writer has no form for a pointer member, so it
    // is written as the list it names) and read back.
    std::string written;
    Writer w(written, 0);
    w.beginObject();
    w.key("id");
    writeJson(w, o.id);
    w.key("big");
    writeJson(w, o.big);
    if (o.flag) {
      w.key("flag");
      writeJson(w, o.flag);
    }
    w.key("text");
    writeJson(w, o.text);
    w.key("items");
    writeJson(w, o.items);
    w.key("counts");
    writeJson(w, o.counts);
    w.key("free");
    writeJson(w, o.free);
    w.key("object");
    writeJson(w, o.object);
    w.key("numbers");
    if (o.numbers != nullptr) {
      writeJson(w, *o.numbers);
    } else {
      w.null();
    }
    writeRecordMembers(w, o.embedded);
    w.endObject();
    ASSERT_FALSE(w.failed());
    auto expected = parse(written);
    ASSERT_TRUE(expected.has_value()) << expected.error().text();
    EXPECT_EQ(*direct, *expected) << i << ": " << written;
    // Equal values could still differ in their number types, which some readers ask about.
    EXPECT_EQ(direct->dump(), expected->dump()) << i;
  }
}

TEST(RecordValue, FailsOnANonFiniteNumberAsTheWriterDoes) {
  Outer o;
  o.items = std::vector<NamedWeight>{{"nan", std::nan("")}};
  auto direct = toValue(o);
  ASSERT_FALSE(direct.has_value());
  auto written = toText(*o.items);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(direct.error().text(), written.error().text());
}

}  // namespace
}  // namespace rerev::json
