/*
 * Checks that the handler families together cover the daemon's methods without overlap. A
 * request's handler name is looked up in the families, and the one that holds it supplies the
 * handler and, where there is one, a factory for its params record. The daemon's method table
 * refers to the same names, so the two must be kept in step. The fixed counts make an added or
 * lost entry show up at once.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "common/context.h"
#include "daemon/method_table.h"
#include "rpc/core/chain.h"
#include "rpc/core/family.h"
#include "rpc/mapping/params_render_core.h"
#include "rpc/merge/params_merge.h"
#include "hub/hub.h"

namespace rerev::rpc {
namespace {

TEST(HandlerChain, FamiliesClaimTheirFixedNumberOfNames) {
  const auto& fams = families();
  const std::pair<std::string_view, size_t> want[] = {
      {"render core", 15}, {"render markers", 13}, {"tasks", 47},        {"runtime", 10},
      {"platform", 21},    {"rooms", 32},          {"region store", 21}, {"user markers", 5},
  };
  ASSERT_EQ(fams.size(), std::size(want));
  // Holds the names met so far across all families. An insert that adds nothing means that two
  // entries share a name.
  std::set<std::string_view> all;
  size_t total = 0;
  for (size_t i = 0; i < fams.size(); ++i) {
    EXPECT_EQ(fams[i]->name(), want[i].first) << "family order";
    EXPECT_EQ(fams[i]->entries().size(), want[i].second) << fams[i]->name();
    for (const auto& e : fams[i]->entries()) {
      EXPECT_NE(e.handler, nullptr) << e.name;
      EXPECT_TRUE(all.insert(e.name).second) << e.name << " belongs to two families";
      EXPECT_EQ(fams[i]->find(e.name), e.handler);
    }
    total += fams[i]->entries().size();
  }
  // 15 + 13 + 47 + 10 + 21 + 32 + 21 + 5 = 164. A new entry changes its family's count above and
  // this sum.
  EXPECT_EQ(total, 164u);
}

TEST(HandlerChain, EveryMethodTableEntryIsClaimedByTheFamilyOfItsRow) {
  struct Case {
    std::string_view handler;
    std::string_view family;
  } cases[] = {
      {"getTaskSnapshot", "tasks"},         {"mapBetweenBranches", "tasks"},
      {"mapRangeBetweenBranches", "tasks"}, {"getPathPolicyForFile", "tasks"},
      {"getDiffHunks", "render core"},      {"analyzeMerge", "render core"},
      {"clearAll", "render core"},          {"getStashMarkers", "render markers"},
      {"listExplorerDirectory", "render markers"}, {"runtimeBootstrap", "runtime"},
      {"readsEscalate", "runtime"},         {"semanticAnalyze", "platform"},
      {"zenkScorecard", "platform"},        {"ciRunDelete", "platform"},
  };
  // Walks the families in their order and stops at the first that knows the name.
  for (const auto& c : cases) {
    const Family* claimer = nullptr;
    for (const Family* f : families()) {
      if (f->find(c.handler) != nullptr) {
        claimer = f;
        break;
      }
    }
    ASSERT_NE(claimer, nullptr) << c.handler;
    EXPECT_EQ(claimer->name(), c.family) << c.handler;
  }
  size_t dispatched = 0;
  for (const auto& row : daemon::methodTableRows()) {
    // A row without a handler name has nothing for a family to claim, so it is left out of the
    // count too.
    if (row.handlerName.empty()) continue;
    ++dispatched;
    bool claimed = false;
    for (const Family* f : families()) claimed = claimed || f->find(row.handlerName) != nullptr;
    EXPECT_TRUE(claimed) << row.name << " -> " << row.handlerName;
  }
  EXPECT_EQ(dispatched, 84u);
}

TEST(HandlerChain, NamesAreComparedExactly) {
  for (const Family* f : families()) {
    // The params decoder ignores letter case in keys, but handler names must match to the letter.
    EXPECT_EQ(f->find("GETDIFFHUNKS"), nullptr);
    EXPECT_EQ(f->find("getdiffhunks"), nullptr);
    EXPECT_EQ(f->find(""), nullptr);
  }
}

TEST(HandlerChain, UnknownNameFailsWithUnknownMethod) {
  auto hub = hub::newHub();
  auto ctx = Context::background();
  auto r = handleRequest(ctx, *hub, "noSuchHandler", Params{"[]"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown method: noSuchHandler");
  // The method's public name must be turned into its handler name before the chain is asked.
  r = handleRequest(ctx, *hub, "render.getDiffHunks", Params{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown method: render.getDiffHunks") << "the chain knows handler names only";
}

}  // namespace
}  // namespace rerev::rpc

namespace rerev::rpc {
namespace {

// The transport decodes params into the record the family table names; that record
// must be the one the handler takes, else every call decodes its params twice.
TEST(HandlerChain, TablesNameTheParamsRecordOfTheirHandler) {
  ParamsFactory f = paramsFactoryFor("getDiffHunks");
  ASSERT_NE(f, nullptr);
  // The cast succeeds just for the exact record type. The temporary that f() returns lives until
  // the end of the statement, so the pointer is good for this check and must not be kept.
  EXPECT_NE(dynamic_cast<DecodedParamsOf<GetDiffHunksParams>*>(f().get()), nullptr);
  f = paramsFactoryFor("analyzeMerge");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(dynamic_cast<DecodedParamsOf<AnalyzeMergeParams>*>(f().get()), nullptr);
  // Null does not tell a known handler without a record, as here, from an unknown name, as in the
  // next line.
  EXPECT_EQ(paramsFactoryFor("clearAll"), nullptr);
  EXPECT_EQ(paramsFactoryFor("noSuchHandler"), nullptr);
  size_t named = 0;
  for (const Family* family : families()) {
    for (const auto& e : family->entries()) named += e.params != nullptr ? 1 : 0;
  }
  // A lower bound, not an exact count: of the 164 entries up to 14 may name no record.
  EXPECT_GE(named, 150u);
}

}  // namespace
}  // namespace rerev::rpc
