// A repository id looked up while the PostgreSQL server cannot be reached fails with
// the connection's error, not as a room whose repository is unknown.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/context.h"
#include "stores/region_store.h"
#include "support/db_backends.h"
#include "support/tcp_proxy.h"

namespace rerev::stores {
namespace {

using rerev::testing::Backend;

TEST(RepoIdOutage, ALookUpDuringAnOutageSaysTheConnectionError) {
  rerev::testing::BackendDatabase pg;
  REREV_BACKEND_DATABASE(pg, Backend::kPostgresContext);
  ASSERT_TRUE(rerev::testing::addRepo(pg, "A", "R"));
  auto proxy = std::make_unique<rerev::testing::TcpProxy>(rerev::testing::serverPort(pg.url));
  const std::string url = rerev::testing::withPort(pg.url, proxy->port());
  Context ctx = Context::background();
  auto store = RegionStore::open(ctx, url);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->requireContextRepoId(ctx, "A:R:main", "", ""));

  // The server is gone: the pooled connection is cut and a new one is refused.
  proxy.reset();
  auto id = store->requireContextRepoId(ctx, "A:R:main", "", "");
  ASSERT_FALSE(id) << *id;
  const std::string text = id.error().text();
  EXPECT_TRUE(text.starts_with("resolve repo_id for room \"A:R:main\": ")) << text;
  EXPECT_EQ(text.find("unable to resolve"), std::string::npos) << text;
  // And a room whose repository the database does not know still says so.
  auto unknown = RegionStore::open(ctx, pg.url);
  ASSERT_TRUE(unknown);
  auto none = unknown->requireContextRepoId(ctx, "X:Y:main", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unable to resolve repo_id for room \"X:Y:main\"");
}

}  // namespace
}  // namespace rerev::stores
