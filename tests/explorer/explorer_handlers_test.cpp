/*
 * Exercises the explorer methods one layer below the daemon: a method name is resolved to a route,
 * the route is dispatched with JSON parameters, and the handler's result is compared as JSON text
 * or as an error. The fixture supplies a temporary workspace, a background context and a hub that
 * lasts for the whole test, so what one call caches is seen by the next. The cases cover answers,
 * wrong parameter types, a missing root and key matching.
 */
#include "rpc/explorer/handlers_explorer.h"

#include <gtest/gtest.h>

#include "common/file_ops.h"
#include "rpc/routes.h"
#include "support/git_repo.h"
#include "hub/hub.h"

namespace rerev::rpc {
namespace {

// Runs one call through the route table, params given as JSON text.
class ExplorerHandlersTest : public ::testing::Test {
 protected:
  // The text is parsed first only to catch a malformed test input; the handler itself receives the
  // original text.
  HandlerResult call(std::string_view name, const std::string& paramsJson) {
    auto parsed = json::parse(paramsJson);
    EXPECT_TRUE(parsed) << paramsJson;
    value_ = parsed ? *parsed : json::Value();
    const Route route = resolveRoute(name);
    EXPECT_NE(route.row, nullptr) << name << " has no route";
    return dispatchRoute(ctx_, *hub_, name, route, Params{paramsJson});
  }
  // The value is inserted as raw JSON, so a string must bring its own quotes. This lets a test
  // pass a number, null or an array where a string is expected. The workspace path is encoded,
  // since it is plain text.
  std::string params(const std::string& key, const std::string& value) {
    return R"({"workspaceRoot":)" + json::encode(json::Value(ws_.path())).value() + R"(,")" + key + R"(":)" +
           value + "}";
  }
  std::string text(const HandlerResult& r) {
    EXPECT_TRUE(r) << r.error().text();
    // A success without a value gets a marker of its own, so it cannot be mistaken for a handler
    // that answered the text "null".
    if (!r || !r->has_value()) return "<no value>";
    return (*r)->text;
  }

  testing::TempDir ws_;
  Context ctx_ = Context::background();
  std::unique_ptr<hub::Hub> hub_ = std::make_unique<hub::Hub>();
  json::Value value_;
};

TEST_F(ExplorerHandlersTest, ListDirectory) {
  ASSERT_TRUE(fs::mkdirAllByPath(ws_.file("src"), 0755));
  ASSERT_TRUE(fs::writeFileByPath(ws_.file("a.txt"), "", 0644));
  EXPECT_EQ(text(call("listExplorerDirectory", params("directoryPath", R"("")"))),
            R"([{"name":"src","kind":"folder"},{"name":"a.txt","kind":"file"}])");
  // An empty folder is an empty array and not null.
  EXPECT_EQ(text(call("listExplorerDirectory", params("directoryPath", R"("src")"))), "[]");
  auto missing = call("listExplorerDirectory", params("directoryPath", R"("nope")"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + ws_.file("nope") + ": no such file or directory");
  // A number is not converted to a path; the call fails.
  auto badType = call("listExplorerDirectory", params("directoryPath", "7"));
  EXPECT_FALSE(badType);
}

TEST_F(ExplorerHandlersTest, StatPathAndNullForMissing) {
  ASSERT_TRUE(fs::writeFileByPath(ws_.file("a.txt"), "", 0644));
  EXPECT_EQ(text(call("statExplorerPath", params("nodePath", R"("./a.txt")"))), R"({"path":"a.txt","kind":"file"})");
  EXPECT_EQ(text(call("statExplorerPath", params("nodePath", R"("missing")"))), "null");
  auto noRoot = call("statExplorerPath", R"({"nodePath":"a.txt"})");
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().text(), "workspaceRoot is required");
}

TEST_F(ExplorerHandlersTest, InvalidateAnswersWithoutValueAndForgets) {
  EXPECT_EQ(text(call("statExplorerPath", params("nodePath", R"("late.txt")"))), "null");
  ASSERT_TRUE(fs::writeFileByPath(ws_.file("late.txt"), "", 0644));
  // The file exists now, but the earlier "missing" answer is still cached, so only the
  // invalidation below makes it visible.
  EXPECT_EQ(text(call("statExplorerPath", params("nodePath", R"("late.txt")"))), "null");
  auto r = call("invalidateExplorerPath", params("nodePath", R"("late.txt")"));
  ASSERT_TRUE(r);
  // This success carries no value at all, unlike the stat of a missing path, which carries the
  // text "null".
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(text(call("statExplorerPath", params("nodePath", R"("late.txt")"))), R"({"path":"late.txt","kind":"file"})");
}

TEST_F(ExplorerHandlersTest, FilterRepoFilePaths) {
  ASSERT_TRUE(fs::writeFileByPath(ws_.file("a.txt"), "", 0644));
  EXPECT_EQ(text(call("filterRepoFilePaths", params("relativePaths", R"(["./a.txt","missing","a.txt"])"))),
            R"(["a.txt"])");
  // Nothing requested gives null; something requested but nothing kept gives "[]". Clients can
  // tell the two apart.
  EXPECT_EQ(text(call("filterRepoFilePaths", params("relativePaths", "[]"))), "null");
  EXPECT_EQ(text(call("filterRepoFilePaths", params("relativePaths", "null"))), "null");
  EXPECT_EQ(text(call("filterRepoFilePaths", params("relativePaths", R"(["missing"])"))), "[]");
  // A single string is not accepted in place of a list.
  EXPECT_FALSE(call("filterRepoFilePaths", params("relativePaths", R"("a.txt")")));
}

TEST_F(ExplorerHandlersTest, KeysMatchWithoutLetterCase) {
  ASSERT_TRUE(fs::writeFileByPath(ws_.file("a.txt"), "", 0644));
  // Both keys differ in case from the usual spelling, one fully in capitals and one only in its
  // first letter.
  std::string p = R"({"WORKSPACEROOT":)" + json::encode(json::Value(ws_.path())).value() + R"(,"NodePath":"a.txt"})";
  EXPECT_EQ(text(call("statExplorerPath", p)), R"({"path":"a.txt","kind":"file"})");
}

}  // namespace
}  // namespace rerev::rpc
