#include "rpc/routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "common/context.h"
#include "hub/hub.h"
#include "rpc/mapping/params_render_core.h"
#include "rpc/merge/params_merge.h"

namespace rerev::rpc {
namespace {

// Every handler name is one row, reached by that name; the namespaced names are dotted,
// the handler names never, so that one lookup tells them apart.
TEST(RouteTable, EveryHandlerNameIsOneRowAndEveryNamespacedNameReachesOne) {
  std::set<std::string_view> handlers;
  std::set<std::string_view> namespaced;
  for (const RouteRow& row : routeRows()) {
    const std::string_view h = row.route.handlerName;
    EXPECT_NE(row.route.handler, nullptr) << h;
    EXPECT_EQ(h.find('.'), std::string_view::npos) << h;
    EXPECT_TRUE(handlers.insert(h).second) << h << " has two rows";
    EXPECT_EQ(findRoute(h), &row) << h;
    if (row.method.empty()) continue;
    EXPECT_NE(row.method.find('.'), std::string_view::npos) << row.method;
    EXPECT_TRUE(namespaced.insert(row.method).second) << row.method << " has two rows";
    EXPECT_EQ(findRoute(row.method), &row) << row.method;
  }
  EXPECT_EQ(handlers.size(), 164u);
  EXPECT_EQ(namespaced.size(), 84u);
  // The namespaced rows come first, so that the health answer lists them in table order.
  size_t i = 0;
  while (i < routeRows().size() && !routeRows()[i].method.empty()) ++i;
  EXPECT_EQ(i, namespaced.size());
}

// Bare and dotted names: a namespaced name and its handler name reach one row; a
// dotted name no row has is not served; a bare one reaches no handler. Names are
// compared exactly.
TEST(RouteTable, NamesResolveExactlyAndFailWithTheirOwnTexts) {
  struct Case {
    std::string_view method;
    std::string_view handler;  // the row's handler name; empty: no row
    Route::Kind kind;
    std::string_view failure;  // the failure of dispatching it without a row
  } cases[] = {
      {"render.getDiffHunks", "getDiffHunks", Route::Kind::kHandler, ""},
      {"getDiffHunks", "getDiffHunks", Route::Kind::kHandler, ""},
      {"render.mapLinesBetweenBranches", "mapBetweenBranches", Route::Kind::kHandler, ""},
      {"taskRecordConflict", "taskRecordConflict", Route::Kind::kHandler, ""},
      {"noSuchHandler", "", Route::Kind::kHandler, "unknown method: noSuchHandler"},
      {"GETDIFFHUNKS", "", Route::Kind::kHandler, "unknown method: GETDIFFHUNKS"},
      {"getdiffhunks", "", Route::Kind::kHandler, "unknown method: getdiffhunks"},
      {"", "", Route::Kind::kHandler, "unknown method: "},
      {"render.GetDiffHunks", "", Route::Kind::kUnknown, "render.GetDiffHunks is not implemented in this daemon build"},
      {"tasks.getDiffHunks", "", Route::Kind::kUnknown, "tasks.getDiffHunks is not implemented in this daemon build"},
      {"tasks.taskRecordConflict", "", Route::Kind::kUnknown,
       "tasks.taskRecordConflict is not implemented in this daemon build"},
  };
  auto hub = std::make_unique<hub::Hub>();
  const Context ctx = Context::background();
  for (const auto& c : cases) {
    const Route route = resolveRoute(c.method);
    EXPECT_EQ(route.kind, c.kind) << c.method;
    if (!c.handler.empty()) {
      ASSERT_NE(route.row, nullptr) << c.method;
      EXPECT_EQ(route.row->route.handlerName, c.handler);
      EXPECT_EQ(route.params, route.row->route.params);
      continue;
    }
    EXPECT_EQ(route.row, nullptr) << c.method;
    EXPECT_EQ(route.params, nullptr) << c.method;
    auto r = dispatchRoute(ctx, *hub, c.method, route, Params{"{}"});
    ASSERT_FALSE(r.has_value()) << c.method;
    EXPECT_EQ(r.error().text(), c.failure);
  }
}

// A call runs the row's handler under the row's handler name, with params from their
// text when no transport decoded them.
TEST(RouteTable, DispatchRunsTheRowsHandlerUnderItsHandlerName) {
  auto hub = std::make_unique<hub::Hub>();
  const Context ctx = Context::background();
  auto r = dispatchRoute(ctx, *hub, "render.clearAll", resolveRoute("render.clearAll"), Params{});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->has_value()) << "no value";
  r = dispatchRoute(ctx, *hub, "git.analyzeMerge", resolveRoute("git.analyzeMerge"), Params{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "params are missing: expected an object") << "absent params, decoded for the handler";
}

// The transport decodes params into the record a row names; that record must be the
// one the handler takes, else every call decodes its params twice.
TEST(RouteTable, RowsNameTheParamsRecordOfTheirHandler) {
  const RouteRow* row = findRoute("getDiffHunks");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->route.params, nullptr);
  EXPECT_NE(dynamic_cast<DecodedParamsOf<GetDiffHunksParams>*>(row->route.params().get()), nullptr);
  row = findRoute("git.analyzeMerge");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->route.params, nullptr);
  EXPECT_NE(dynamic_cast<DecodedParamsOf<AnalyzeMergeParams>*>(row->route.params().get()), nullptr);
  EXPECT_EQ(findRoute("clearAll")->route.params, nullptr);
  size_t named = 0;
  for (const RouteRow& r : routeRows()) named += r.route.params != nullptr ? 1 : 0;
  EXPECT_GE(named, 150u);
}

}  // namespace
}  // namespace rerev::rpc
