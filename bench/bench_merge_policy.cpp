// The path policy of a path that none of a policy file's 200 globs matches, so every
// pattern is tried; the policy file is looked at (size, modification time, inode) on
// every call, as the daemon does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "codecs/path_glob.h"

#include "merge/path_policy.h"
#include "support/temp_dir.h"

namespace {

void BM_PolicyOfUnmatchedPath200Globs(benchmark::State& state) {
  rerev::testing::TempDir dir;
  std::string doc = R"({"version":1,"pathPolicies":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) doc += ",";
    doc += R"({"pattern":"**/gen)" + std::to_string(i) + R"(/**/*.data)" + std::to_string(i) +
           R"(","classification":"binary","resolver":"manual"})";
  }
  doc += "]}";
  dir.write(".zenk/merge-policy.json", doc);
  rerev::merge::PathPolicies policies;
  for (auto _ : state) {
    auto p = policies.getPathPolicyForFile(dir.path(), "src/components/widgets/button_group_item.go");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicyOfUnmatchedPath200Globs);

void BM_GlobListOnly200(benchmark::State& state) {
  std::vector<std::string> globs;
  for (int i = 0; i < 200; ++i) globs.push_back("**/gen" + std::to_string(i) + "/**/*.data" + std::to_string(i));
  rerev::codecs::GlobList list(globs);
  for (auto _ : state) benchmark::DoNotOptimize(list.firstMatch("src/components/widgets/button_group_item.go"));
}
BENCHMARK(BM_GlobListOnly200);

void BM_BuiltinOnly(benchmark::State& state) {
  rerev::merge::PathPolicies policies;
  for (auto _ : state) benchmark::DoNotOptimize(policies.getPathPolicyForFile("", "src/components/widgets/button_group_item.go"));
}
BENCHMARK(BM_BuiltinOnly);

}  // namespace

BENCHMARK_MAIN();
