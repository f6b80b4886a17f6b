// Lists of the store handlers' parameters that may be left out: an absent (or null)
// list is stored and answered as null, [] stays [], on every engine.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "handler_caller.h"
#include "store_fixture.h"

namespace rerev::stores {
namespace {

using testing::Backend;

const json::Value kNull = nullptr;
const json::Value kEmpty = json::Value::array();

class ListPresenceTest : public testing::StoreTest {
 protected:
  // The parsed result of a call that must succeed.
  json::Value result(std::string_view name, json::Value members) {
    members["databaseUrl"] = db_.url;
    testing::Answer a = caller_.call(name, members);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    EXPECT_TRUE(a.result.has_value()) << name;
    return json::parse(a.result.value_or("null")).value_or(json::Value("<unparsable>"));
  }

  // One text column of the single row that `select` gives; nullopt for SQL NULL.
  std::optional<std::string> column(const std::string& select) {
    auto handle = db::open(ctx_, db_.url);
    EXPECT_TRUE(handle) << handle.error().text();
    if (!handle) return "<no handle>";
    auto row = (*handle)->db().queryRow(ctx_, select);
    EXPECT_TRUE(row) << row.error().text() << "\n" << select;
    if (!row) return "<no row>";
    return (*row)[0].toText();
  }

  // A stored JSON text as a value (text "null" and SQL NULL told apart).
  std::optional<json::Value> jsonColumn(const std::string& select) {
    auto text = column(select);
    if (!text) return std::nullopt;
    return json::parse(*text).value_or(json::Value("<unparsable: " + *text + ">"));
  }

  testing::Caller caller_;
};

// How a list was given, and how it must come back.
struct ListCase {
  const char* file;
  std::optional<json::Value> given;  // nullopt: the key is left out
  json::Value answered;              // null or the list
};

const json::Value kMarker = json::Value::array({json::Value{{"line", 4}}});
const json::Value kTyped = json::Value::array({json::Value{{"markerId", "m"}, {"baselineStart", 1}}});
const json::Value kLines = json::Value::array({json::Value{{"start", 1}, {"end", 2}}});

const ListCase kMarkerCases[] = {
    {"absent.ts", std::nullopt, kNull},
    {"null.ts", kNull, kNull},
    {"empty.ts", kEmpty, kEmpty},
    {"given.ts", kMarker, kMarker},
};

TEST_P(ListPresenceTest, UserMarkerRangesAnswerNullWhenNotGivenAndEmptyWhenEmpty) {
  const json::Value user = {{"userId", "u1"}, {"repoId", repoId()}};
  for (const ListCase& c : kMarkerCases) {
    json::Value p = user;
    p["filePath"] = c.file;
    if (c.given) {
      p["ranges"] = *c.given;
      p["rangesWithTypes"] = c.given->empty() ? *c.given : kTyped;
    }
    EXPECT_EQ(result("upsertUserMarker", p).dump(), R"({"ok":true})") << c.file;
  }

  json::Value rows = result("listUserMarkers", user)["rows"];
  ASSERT_EQ(rows.size(), std::size(kMarkerCases)) << rows.dump();
  std::map<std::string, json::Value> byFile;
  for (const json::Value& row : rows) byFile[row["filePath"].get<std::string>()] = row;
  for (const ListCase& c : kMarkerCases) {
    const json::Value& row = byFile[c.file];
    ASSERT_TRUE(row.contains("ranges")) << c.file << " " << row.dump();
    EXPECT_EQ(row["ranges"], c.answered) << c.file;
    // Typed ranges are left out of a row unless there are some.
    EXPECT_EQ(row.contains("rangesWithTypes"), c.answered == kMarker) << c.file << " " << row.dump();

    const std::string where = " FROM user_marker_ranges WHERE file_path = '" + std::string(c.file) + "'";
    EXPECT_EQ(jsonColumn("SELECT ranges_json" + where), c.answered) << c.file;
    // Typed ranges not given are stored as NULL; [] is kept as it came.
    std::optional<json::Value> typed = jsonColumn("SELECT ranges_with_types_json" + where);
    if (c.answered.is_null()) {
      EXPECT_FALSE(typed.has_value()) << c.file;
    } else {
      EXPECT_EQ(typed, c.answered == kMarker ? kTyped : kEmpty) << c.file;
    }
  }
}

const ListCase kRegionCases[] = {
    {"absent.ts", std::nullopt, kNull},
    {"null.ts", kNull, kNull},
    {"empty.ts", kEmpty, kEmpty},
    {"given.ts", kLines, kLines},
};

TEST_P(ListPresenceTest, RegionRangesAnswerNullWhenNotGivenAndEmptyWhenEmpty) {
  for (const ListCase& c : kRegionCases) {
    json::Value p = {{"roomKey", room_}, {"clientId", "c1"}, {"filePath", c.file}, {"updatedAt", 1700000000.5}};
    if (c.given) {
      p["ranges"] = *c.given;
      p["rangesWithTypes"] = c.given->empty() ? *c.given : kTyped;
    }
    EXPECT_EQ(result("upsertRegion", p).dump(), R"({"ok":true})") << c.file;
  }

  const bool contextPlane = testing::hasContextPlane(GetParam());
  json::Value client = result("loadClientRegions", {{"roomKey", room_}, {"clientId", "c1"}});
  json::Value room = result("loadRoomRegions", {{"roomKey", room_}});
  for (const json::Value* list : {&client, &room}) {
    ASSERT_TRUE(list->is_array()) << list->dump();
    ASSERT_EQ(list->size(), std::size(kRegionCases)) << list->dump();
    std::map<std::string, json::Value> byFile;
    for (const json::Value& region : *list) byFile[region["filePath"].get<std::string>()] = region;
    for (const ListCase& c : kRegionCases) {
      const json::Value& region = byFile[c.file];
      ASSERT_TRUE(region.contains("ranges")) << c.file << " " << region.dump();
      EXPECT_EQ(region["ranges"], c.answered) << c.file;
      if (list == &room) {
        EXPECT_EQ(region.contains("rangesWithTypes"), c.answered == kLines) << c.file << " " << region.dump();
      }
    }
  }

  for (const ListCase& c : kRegionCases) {
    const std::string where = contextPlane ? " FROM zenk_context_ranges WHERE file_path = '" + std::string(c.file) + "'"
                                           : " FROM regions WHERE file_path = '" + std::string(c.file) + "'";
    EXPECT_EQ(jsonColumn("SELECT CAST(ranges_json AS TEXT)" + where), c.answered) << c.file;
    // Typed ranges not given: SQL NULL in the legacy table, JSON null on the context
    // plane; [] is kept as it came.
    std::optional<json::Value> typed = jsonColumn("SELECT CAST(ranges_with_types_json AS TEXT)" + where);
    if (c.answered.is_null()) {
      if (contextPlane) {
        EXPECT_EQ(typed, kNull) << c.file;
      } else {
        EXPECT_FALSE(typed.has_value()) << c.file;
      }
    } else {
      EXPECT_EQ(typed, c.answered == kLines ? kTyped : kEmpty) << c.file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ListPresenceTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresLegacy, Backend::kPostgresContext),
                         testing::BackendParamName());

// The conflict store keeps its rows on SQLite and on the context plane only.
class ConflictListPresenceTest : public ListPresenceTest {};

TEST_P(ConflictListPresenceTest, TrackedConflictTakesEveryMemberBesideTheUrl) {
  // Every member comes back as it was tracked, beside the row's id, time and state.
  json::Value want = {{"roomKey", room_},
                      {"filePath", "src/a.ts"},
                      {"clientId1", "c1"},
                      {"clientId2", "c2"},
                      {"githubUsername1", "ann"},
                      {"githubUsername2", "bob"},
                      {"identityKey1", "ik1"},
                      {"identityKey2", "ik2"},
                      {"githubAuthenticated1", true},
                      {"githubAuthenticated2", false},
                      {"authProvider1", "github"},
                      {"authProvider2", "local"},
                      {"authState1", "ok"},
                      {"authState2", "expired"},
                      {"symbol", "render"},
                      {"lineRange1", kLines}};
  // Keys in another letter case reach the embedded conflict record too.
  json::Value conflict = want;
  for (const auto& [key, sentAs] : {std::pair{"filePath", "FilePath"}, std::pair{"clientId2", "clientid2"}}) {
    conflict[sentAs] = conflict[key];
    conflict.erase(key);
  }
  json::Value id = result("trackRealtimeConflict", conflict);
  ASSERT_TRUE(id.is_number_integer()) << id.dump();

  json::Value list = result("getRealtimeConflicts", {{"roomKey", room_}});
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u);
  json::Value got = list[0];
  EXPECT_EQ(got["id"], id);
  got.erase("id");
  EXPECT_TRUE(got["timestamp"].is_number()) << got.dump();
  got.erase("timestamp");
  want["resolved"] = false;
  EXPECT_EQ(got, want);
}

TEST_P(ConflictListPresenceTest, ConflictLinesKeepEmptyApartFromAbsentWhereStored) {
  json::Value conflict = {{"roomKey", room_},
                          {"filePath", "src/a.ts"},
                          {"clientId1", "c1"},
                          {"clientId2", "c2"},
                          {"lineRange1", kEmpty}};
  ASSERT_TRUE(result("trackRealtimeConflict", conflict).is_number_integer());

  json::Value list = result("getRealtimeConflicts", {{"roomKey", room_}});
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_FALSE(list[0].contains("lineRange1")) << "an empty list is left out of the answer";
  EXPECT_FALSE(list[0].contains("lineRange2"));

  if (postgres()) {
    std::optional<json::Value> details = jsonColumn("SELECT CAST(details AS TEXT) FROM zenk_context_conflicts");
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ((*details)["lineRange1"], kEmpty) << details->dump();
    ASSERT_TRUE(details->contains("lineRange2")) << details->dump();
    EXPECT_EQ((*details)["lineRange2"], kNull) << details->dump();
  } else {
    // Neither an empty nor an absent list has a column value on SQLite.
    EXPECT_FALSE(column("SELECT line_range_1_json FROM realtime_conflicts").has_value());
    EXPECT_FALSE(column("SELECT line_range_2_json FROM realtime_conflicts").has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ConflictListPresenceTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgresContext), testing::BackendParamName());

}  // namespace
}  // namespace rerev::stores
