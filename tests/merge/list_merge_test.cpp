// Lists that both sides changed: merged element by element, through the JSON resolver
// (flat trees) and through the generic tree merge that YAML and TOML use.
#include "merge/list_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codecs/json_equality.h"
#include "merge/structured_merge.h"
#include "codecs/tree_codecs.h"

namespace rerev::merge {
namespace {

struct ListCase {
  const char* name;
  const char* base;
  const char* ours;
  const char* theirs;
  const char* want;  // the merged document, or the conflict message
  // Last and defaulted, so only a row that expects a conflict spells it out; such a row carries
  // the error text in want instead of a document.
  bool conflict = false;
};

// In the row "overlap takes theirs for that part only", ours turned 2,3 into "x" while theirs
// turned 3 into "y" and 5 into "z". The two changes meet at 2,3, so theirs' 2,"y" stands there and
// "x" is lost; "z" and the 7 that ours appended lie outside that part and both survive.
const ListCase kCases[] = {
    {"disjoint replacements", "[1,2,3,4]", "[9,2,3,4]", "[1,2,3,8]", "[9,2,3,8]"},
    {"adjacent replacements", "[1,2,3]", "[1,9,3]", "[1,2,8]", "[1,9,8]"},
    {"insertion and removal apart", "[1,2,3]", "[0,1,2,3]", "[1,3]", "[0,1,3]"},
    {"insertion before an element the other side replaced", "[1,2]", "[1,5,2]", "[1,7]", "[1,5,7]"},
    {"both append different elements: ours' then theirs'", "[1,2]", "[1,2,\"o\"]", "[1,2,\"t\"]", "[1,2,\"o\",\"t\"]"},
    {"same-position insertions both kept, other edits stay", "[1,2,3,4]", "[1,\"o\",2,3,5]", "[1,\"t\",2,3,4]",
     "[1,\"o\",\"t\",2,3,5]"},
    {"what both inserted alike at either end once", "[1]", "[1,9,\"o\",8]", "[1,9,\"t\",\"u\",8]",
     "[1,9,\"o\",\"t\",\"u\",8]"},
    {"into an empty list", "[]", "[\"o\"]", "[\"t\"]", "[\"o\",\"t\"]"},
    {"both replaced one element with different texts: theirs", "[1,2,3]", "[1,\"o\",3]", "[1,\"t\",3]", "[1,\"t\",3]"},
    {"both removed the same element", "[1,2,3]", "[2,3,4]", "[2,3]", "[2,3,4]"},
    {"both replaced the same object: merged key by key", R"([{"a":1,"b":1},{"c":1}])", R"([{"a":2,"b":1},{"c":1}])",
     R"([{"a":1,"b":3},{"c":1}])", R"([{"a":2,"b":3},{"c":1}])"},
    {"both replaced the same list: merged element by element", "[[1,2,3],7]", "[[0,1,2,3],7]", "[[1,2,3,4],7]",
     "[[0,1,2,3,4],7]"},
    {"both replaced the same object, one deleting what the other changed", R"([{"a":1,"b":1}])", R"([{"b":1}])",
     R"([{"a":2,"b":1}])", "Structured delete/edit conflict on key \"a\".", true},
    {"an object replaced by a text on one side: theirs", R"([{"a":1},2])", R"([{"a":2},2])", R"(["s",2])",
     R"(["s",2])"},
    {"overlap takes theirs for that part only", "[1,2,3,4,5,6]", "[1,\"x\",4,5,6,7]", "[1,2,\"y\",4,\"z\",6]",
     "[1,2,\"y\",4,\"z\",6,7]"},
    {"two replaced elements meet one of theirs", R"([{"k":1,"v":1},{"k":2,"v":1},9])",
     R"([{"k":1,"v":2},{"k":2,"v":2},9])", R"([{"k":1,"v":1},{"k":2,"v":1,"w":1},8])",
     R"([{"k":1,"v":2},{"k":2,"v":2,"w":1},8])"},
    {"list changed on one side only", "[1,2]", "[1,2]", "[3]", "[3]"},
    {"list added on both sides: both, the shared start once", "{}", R"({"l":[1,2]})", R"({"l":[1,3]})",
     R"({"l":[1,2,3]})"},
    {"inside an object, beside other keys", R"({"requires":["a>=1","b","c"],"v":"1.0.0"})",
     R"({"requires":["a>=2","b","c"],"v":"1.0.0"})", R"({"requires":["a>=1","b","c","d"],"v":"1.1.0"})",
     R"({"requires":["a>=2","b","c","d"],"v":"1.1.0"})"},
};

// The tree merge that the YAML and TOML resolvers run, on JSON texts.
std::expected<json::Value, StructuredMergeError> treeMergeOf(const ListCase& c) {
  return deepThreeWayMerge(json::parse(c.base).value(), json::parse(c.ours).value(), json::parse(c.theirs).value());
}

// Each row runs through both mergers against one expected answer, so a change to one of them that
// makes the two disagree shows up here.
TEST(ListMerge, CasesThroughTheJsonResolverAndTheTreeMerge) {
  for (const ListCase& c : kCases) {
    // An ASSERT that fails returns from the whole test, so later rows do not run; the trace tells
    // which row stopped it.
    SCOPED_TRACE(c.name);
    auto flat = resolveJsonLike(c.base, c.ours, c.theirs);
    auto tree = treeMergeOf(c);
    if (c.conflict) {
      ASSERT_FALSE(flat);
      // Only the flat result is checked for its reason; for the tree merge the message alone has
      // to match.
      EXPECT_EQ(flat.error().reason, StructuredMergeFailure::kSourceOfTruthOverlap);
      EXPECT_EQ(flat.error().error.text(), c.want);
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().error.text(), c.want);
      // A conflict leaves no merged document, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(flat) << flat.error().error.text();
    ASSERT_TRUE(tree) << tree.error().error.text();
    json::Value want = json::parse(c.want).value();
    // The flat resolver returns text, which is parsed before comparing so that spacing does not
    // matter; the tree merge already returns a value.
    EXPECT_EQ(json::parse(*flat).value(), want) << *flat;
    EXPECT_EQ(*tree, want) << tree->dump();
  }
}

TEST(ListMerge, YamlAndTomlListsKeepBothSidesEdits) {
  // Three edits have to meet: ours replaces the first element, theirs replaces the last one and
  // appends another. The YAML result is compared as exact text.
  auto yaml = resolveYaml("- a\n- b\n- c\n- d\n", "- A\n- b\n- c\n- d\n", "- a\n- b\n- c\n- D\n- e\n");
  ASSERT_TRUE(yaml) << yaml.error().error.text();
  EXPECT_EQ(*yaml, "- A\n- b\n- c\n- D\n- e\n");
  auto toml = resolveToml("requires = [\"x>=1\", \"y\", \"z\"]\n", "requires = [\"x>=2\", \"y\", \"z\"]\n",
                          "requires = [\"x>=1\", \"y\", \"z\", \"w\"]\n");
  ASSERT_TRUE(toml) << toml.error().error.text();
  // The TOML result is decoded first, so this checks the list's elements and not how the encoder
  // lays them out.
  EXPECT_EQ(codecs::decodeToml(*toml).value(), json::parse(R"({"requires":["x>=2","y","z","w"]})").value());
}

// The plan itself: runs of base elements the merge keeps are copied in one piece.
TEST(ListMerge, PlanCopiesUntouchedRunsWhole) {
  // Plain numbers stand in for the elements, and equal numbers count as equal elements. Ours adds
  // 7 at the end, theirs adds 0 at the front, and the six base elements lie untouched between
  // them.
  std::vector<uint64_t> base{1, 2, 3, 4, 5, 6}, ours{1, 2, 3, 4, 5, 6, 7}, theirs{0, 1, 2, 3, 4, 5, 6};
  ListMergeInput in{base, ours, theirs, [](ListSide, size_t, ListSide, size_t) { return true; }, nullptr};
  auto plan = planListMerge(in);
  using K = ListPiece::Kind;
  // Ranges are half-open positions in the named side's list: theirs 0 to 1 is the value 0, base 0
  // to 6 is all six elements, and ours 6 to 7 is the value 7.
  std::vector<ListPiece> want{{K::kCopy, ListSide::kTheirs, 0, 1},
                              {K::kCopy, ListSide::kBase, 0, 6},
                              {K::kCopy, ListSide::kOurs, 6, 7}};
  EXPECT_EQ(plan, want);
}

// The parts where theirs' version was taken over a different change of ours; a change
// both made alike is no such part.
TEST(ListMerge, PlanNamesThePartsWhereOursGaveWay) {
  // At position 1 both sides changed the 2, to 20 and to 21, so ours gives way there. At position
  // 4 both wrote 50, which loses nothing and must not be reported.
  std::vector<uint64_t> base{1, 2, 3, 4, 5}, ours{1, 20, 3, 4, 50}, theirs{1, 21, 3, 4, 50};
  ListMergeInput in{base, ours, theirs, [](ListSide, size_t, ListSide, size_t) { return true; }, nullptr};
  std::vector<ListRange> dropped;
  // The plan itself is not looked at here; the optional second argument collects the ranges.
  planListMerge(in, &dropped);
  EXPECT_EQ(dropped, (std::vector<ListRange>{{1, 2}}));
}

// Long lists with edits spread over them on both sides: every edit survives.
TEST(ListMerge, ManyScatteredEditsOnLongLists) {
  json::Value base = json::Value::array(), ours, theirs, want;
  for (int i = 0; i < 3000; ++i) base.push_back(i);
  ours = base;
  theirs = base;
  want = base;
  // Ours edits positions 0, 50, up to 2950 and theirs 25, 75, up to 2975. That is 60 edits a side,
  // always 25 apart, so none overlap and the expected list can simply take both.
  for (int i = 0; i < 3000; i += 50) {
    ours[static_cast<size_t>(i)] = "o" + std::to_string(i);
    want[static_cast<size_t>(i)] = "o" + std::to_string(i);
    theirs[static_cast<size_t>(i + 25)] = "t" + std::to_string(i);
    want[static_cast<size_t>(i + 25)] = "t" + std::to_string(i);
  }
  auto flat = resolveJsonLike(base.dump(), ours.dump(), theirs.dump());
  ASSERT_TRUE(flat);
  EXPECT_EQ(json::parse(*flat).value(), want);
  auto tree = deepThreeWayMerge(base, ours, theirs);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, want);
}

}  // namespace
}  // namespace rerev::merge
