// Which policy file a merge is judged by. git writes the files a merge takes cleanly
// from the incoming side before it merges others (its "recursive" strategy), so mid-merge
// the work tree may hold the incoming side's ".zenk/merge-policy.json": the driver
// judges by ours' committed policy, never by one the incoming side added or changed.
#include <gtest/gtest.h>

#include <string>

#include "driver_repo.h"

namespace rerev::merge {
namespace {

constexpr const char* kManualTxt =
    R"({"pathPolicies":[{"pattern":"**/*.txt","classification":"code","resolver":"manual"}]})";
constexpr const char* kTextTxt =
    R"({"pathPolicies":[{"pattern":"**/*.txt","classification":"code","resolver":"text"}]})";

class DriverPolicySourceTest : public testing::DriverRepoTest {};

// ours changes the first line, theirs the last: a clean line merge, unless a policy that
// says "manual" for the file is the one that counts.
TEST_F(DriverPolicySourceTest, APolicyTheIncomingSideBringsDoesNotDecideTheMerge) {
  struct Case {
    const char* name;
    const char* basePolicy;    // committed at the base (nullptr: none)
    const char* theirsPolicy;  // committed by theirs (nullptr: unchanged)
    bool refused;              // the driver left the file to the user
  } cases[] = {
      {"theirs adds one", nullptr, kManualTxt, false},
      {"theirs changes ours'", kTextTxt, kManualTxt, false},
      {"ours' own", kManualTxt, nullptr, true},
  };
  repo_.write(".git/info/exclude", "");
  testing::registerMergeDriver(repo_);
  repo_.write(".git/info/attributes", "*.txt merge=zenk\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = std::string("feat-") + std::to_string(&c - cases);
    const std::string file = "notes-" + std::to_string(&c - cases) + ".txt";
    if (&c != cases) repo_.checkout("main");
    if (c.basePolicy != nullptr) repo_.write(".zenk/merge-policy.json", c.basePolicy);
    if (c.basePolicy == nullptr) repo_.remove(".zenk");
    repo_.write(file, "a\nb\nc\nd\ne\nf\ng\n");
    repo_.commitAll("base");
    repo_.git({"checkout", "-q", "-b", branch});
    repo_.write(file, "a\nb\nc\nd\ne\nf\nG\n");
    if (c.theirsPolicy != nullptr) repo_.write(".zenk/merge-policy.json", c.theirsPolicy);
    repo_.commitAll("theirs");
    repo_.checkout("main");
    repo_.write(file, "A\nb\nc\nd\ne\nf\ng\n");
    repo_.commitAll("ours");
    auto run = repo_.tryGit({"merge", "-s", "recursive", "--no-edit", branch});
    if (c.refused) {
      EXPECT_FALSE(run.ok()) << run.out << run.err;
      EXPECT_NE(run.err.find("has the resolver \"manual\""), std::string::npos) << run.err;
      repo_.git({"merge", "--abort"});
      continue;
    }
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(repo_.read(file), "A\nb\nc\nd\ne\nf\nG\n");
  }
}

}  // namespace
}  // namespace rerev::merge
