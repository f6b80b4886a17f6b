#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/zenk_prompt_turn_queries.h"
#include "agent_fixture.h"

namespace rerev::agent {
namespace {

using testing::AgentTest;

// The plans SQLite picks for the listing statements in a DIF database made by the test
// repository's migrations: an index range for every shape of page, deep or not.
class PromptTurnQueriesTest : public AgentTest {
 protected:
  std::string plan(const std::string& sql, const db::Params& args) {
    auto handle = difRt().openDifDb(ctx(), root());
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().text());
    if (!handle) return "";
    std::string details;
    for (const auto& r : rows((*handle)->db(), "EXPLAIN QUERY PLAN " + sql, args)) {
      details += r[3].textOr() + "\n";
    }
    return details;
  }
};

TEST_F(PromptTurnQueriesTest, EveryPageIsOneRangeOfTheTurnsIndex) {
  for (int mask = 0; mask < 16; ++mask) {
    PromptTurnPageFilters f{.roomKey = "al:api:main", .rows = 51};
    if (mask & 1) f.featureId = "F";
    if (mask & 2) f.taskId = "T";
    if (mask & 4) f.featureBranch = "main";
    if (mask & 8) f.before = PromptTurnPosition{1'700'000'000'000, "evt-1"};
    PromptTurnQuery q = promptTurnPageQuery(f);
    std::string p = plan(q.sql, q.args);
    SCOPED_TRACE("filters " + std::to_string(mask) + ":\n" + p);
    EXPECT_NE(p.find("SEARCH event USING INDEX idx_dif_events_turns"), std::string::npos);
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << "sorted instead of read in index order";
    EXPECT_EQ(p.find("SCAN"), std::string::npos);
    if (f.before) {
      EXPECT_NE(p.find("(occurred_at,event_id)<(?,?)"), std::string::npos) << "the range does not start at the cursor";
    }
  }
}

TEST_F(PromptTurnQueriesTest, CursorLookUpsUseAnIndex) {
  struct Case {
    const char* sql;
    const char* index;
  };
  for (const Case& c : std::vector<Case>{{kPromptTurnCursorByTurnIdSql, "idx_dif_events_prompt_turn_id"},
                                         {kPromptTurnCursorByEventIdSql, "sqlite_autoindex_dif_events_1"}}) {
    std::string p = plan(c.sql, {std::string("pt-1"), std::string("al:api:main")});
    EXPECT_NE(p.find(std::string("SEARCH event USING INDEX ") + c.index), std::string::npos) << p;
    EXPECT_EQ(p.find("SCAN"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace rerev::agent
