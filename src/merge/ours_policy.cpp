#include "merge/ours_policy.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "common/process_env.h"
#include "common/text.h"
#include "common/workspace_file.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {
namespace {

constexpr std::string_view kOursPolicyRelative = ".zenk/merge-policy.json";

// One answer line of `git cat-file --batch-check`: "<object> <type> <size>", or
// "<name> missing" (and the like) for a name that names nothing.
struct CheckedObject {
  bool found = false;
  std::string object, type;
  int64_t size = -1;
};

std::vector<CheckedObject> parseBatchCheck(std::string_view out) {
  std::vector<CheckedObject> objects;
  for (const std::string& line : split(out, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> words = fields(line);
    CheckedObject o;
    if (words.size() == 3 && words[1] != "missing" && words[2].find_first_not_of("0123456789") == std::string::npos &&
        !words[2].empty() && words[2].size() < 18) {
      o = CheckedObject{true, words[0], words[1], std::stoll(words[2])};
    }
    objects.push_back(std::move(o));
  }
  return objects;
}

void warnOursPolicy(std::string_view message, const std::string& file, const std::string& why) {
  log::warn(std::string(message), {{"file", file}, {"err", why}});
}

}  // namespace

OursMergePolicy oursMergePolicy(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                PathPolicies& policies, const git::GitRunner& git) {
  OursMergePolicy out;
  const std::string policyFile(kOursPolicyRelative);
  out.file = oursRef + ":" + policyFile;
  if (isBlank(workspaceRoot) || git::looksLikeOption(oursRef) || oursRef.find('\n') != std::string::npos) return out;
  // One look at everything that decides it: ours' ".zenk" and policy file, every index
  // entry of either, and the incoming side's: the commit a merge, cherry-pick, revert or
  // rebase in progress brings (git names it only once it stopped), and the commits git
  // names to a driver it runs (GITHEAD_<id>), since git may have written their files in
  // the work tree before it writes the index.
  std::string names = oursRef + ":.zenk\n" + oursRef + ":" + policyFile + "\n:0:.zenk\n";
  for (const char* stage : {"0", "1", "2", "3"}) names += std::string(":") + stage + ":" + policyFile + "\n";
  std::vector<std::string> incoming = {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "REBASE_HEAD"};
  for (const std::string& name : processEnvNames()) {
    constexpr std::string_view kPrefix = "GITHEAD_";
    std::string_view id = std::string_view(name).substr(std::min(name.size(), kPrefix.size()));
    if (name.starts_with(kPrefix) && !id.empty() && id.size() <= 64 &&
        id.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      incoming.emplace_back(id);
    }
  }
  for (const std::string& rev : incoming) names += rev + ":.zenk\n" + rev + ":" + policyFile + "\n";
  auto checked = git(ctx, git::GitCommand{workspaceRoot, {"cat-file", "--batch-check"}, OutputMode::kSeparate, {}, names},
                     nullptr);
  if (!checked) {
    // No repository there (a driver run by hand on loose files), or a git that fails:
    // nothing says the file is the user's.
    log::debug("zenk merge policy of ours not read, so the built-in rows apply",
               {{"file", out.file}, {"err", checked.error().text()}});
    return out;
  }
  const std::vector<CheckedObject> objects = parseBatchCheck(checked->out);
  if (objects.size() != 7 + 2 * incoming.size()) return out;
  const CheckedObject& oursFolder = objects[0];
  const CheckedObject& oursFile = objects[1];
  // A ".zenk" that is a submodule brings the submodule's files, not ours'.
  if (oursFolder.found && oursFolder.type != "tree") return out;
  if (!oursFile.found) {
    // Not ours' file. One in the index or in an incoming commit (or a ".zenk" there)
    // came with the merge; one git does not track anywhere is the user's own.
    for (size_t i = 2; i < objects.size(); ++i) {
      if (objects[i].found) return out;
    }
    out.file = zenkDirPath(workspaceRoot) + "/merge-policy.json";
    out.policy = policies.loadMergePolicy(workspaceRoot);
    return out;
  }
  // A folder there is no policy file; a committed link is a blob holding its target,
  // which does not read as a policy.
  if (oursFile.type != "blob") return out;
  if (oursFile.size > fs::kWorkspaceStateReadLimit) {
    warnOursPolicy("zenk merge policy of ours ignored: it is past the size a policy file may have", out.file,
                   "size " + std::to_string(oursFile.size));
    return out;
  }
  auto blob = git(ctx, git::GitCommand{workspaceRoot, {"cat-file", "blob", oursFile.object}}, nullptr);
  if (!blob) {
    warnOursPolicy("zenk merge policy of ours not read, so the built-in rows apply", out.file, blob.error().text());
    return out;
  }
  out.policy = decodeMergePolicy(blob->out, out.file);
  return out;
}

}  // namespace rerev::merge
