#pragma once
// The path policy: how one repository-relative file is merged. The repository's own
// ".zenk/merge-policy.json" is tried first (entries in file order), then the built-in
// table, then the fallback; the first match wins.
//
// The policy file is looked at on every question (its size, modification time and
// inode), so an edit takes effect with the next call; it is read and its globs compiled
// again only when one of these changed.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/record.h"
#include "codecs/path_glob.h"

namespace rerev::merge {

// One entry of the policy file and of the built-in table.
struct ZenkPathPolicy {
  std::string pattern;
  std::string classification;
  std::string resolver;
  bool sourceOfTruth = false;

  static constexpr auto fields() {
    using R = ZenkPathPolicy;
    using json::field;
    return json::Fields{field("pattern", &R::pattern), field("classification", &R::classification),
                        field("resolver", &R::resolver), field("sourceOfTruth", &R::sourceOfTruth, json::kOmitEmpty)};
  }
};

// The answer for one path.
struct ResolvedZenkPathPolicy {
  std::string pattern;
  std::string classification;
  std::string resolver;
  bool sourceOfTruth = false;
  std::string origin;  // "repo", "builtin" or "fallback"

  static constexpr auto fields() {
    using R = ResolvedZenkPathPolicy;
    using json::field;
    return json::Fields{field("pattern", &R::pattern), field("classification", &R::classification),
                        field("resolver", &R::resolver), field("sourceOfTruth", &R::sourceOfTruth),
                        field("origin", &R::origin)};
  }

  // Synchronised as a whole structured file: a matched entry (not the fallback) of
  // classification "structured" whose resolver is not "manual".
  bool wholeFileStructured() const {
    return origin != "fallback" && classification == "structured" && resolver != "manual";
  }
};

struct JsonValueRule {
  std::string path;
  std::string pointer;
  std::string strategy;

  static constexpr auto fields() {
    using R = JsonValueRule;
    using json::field;
    return json::Fields{field("path", &R::path), field("pointer", &R::pointer), field("strategy", &R::strategy)};
  }
};

// The policy file's document.
struct ZenkMergePolicy {
  int64_t version = 0;
  std::vector<JsonValueRule> jsonValueRules;
  std::vector<ZenkPathPolicy> pathPolicies;

  static constexpr auto fields() {
    using R = ZenkMergePolicy;
    using json::field;
    return json::Fields{field("version", &R::version, json::kOmitEmpty),
                        field("jsonValueRules", &R::jsonValueRules, json::kOmitEmpty),
                        field("pathPolicies", &R::pathPolicies, json::kOmitEmpty)};
  }
};

// The built-in policies in the order they are tried.
const std::vector<ZenkPathPolicy>& builtinPathPolicies();
// pattern "**", "structured", "text", not a source of truth, origin "fallback".
ResolvedZenkPathPolicy fallbackPathPolicy();

// What a policy file's path entries may cost compiled. A real policy file holds tens of
// entries of a few dozen bytes; one past this is answered as an unreadable file is (the
// built-in table), with a warning naming it, so that a file the repository controls
// cannot make every policy question, and every merge-driver start, take seconds.
inline constexpr codecs::GlobBudget kPolicyGlobBudget{
    .maxGlobs = 10000, .maxGlobBytes = 1024, .maxAutomatonBytes = size_t{4} << 20};

// What one question may cost matching a policy file's path entries: a path longer than
// PATH_MAX, or a match of one path past some 8 million steps (tens of milliseconds;
// a real file's entries against the longest path take a small part of it), is answered
// as an unreadable file is (the built-in table), with a warning naming the file, so that
// neither a policy file nor a request's path can make one question take seconds.
inline constexpr codecs::GlobMatchBudget kPolicyMatchBudget{.maxPathBytes = 4096, .maxSteps = uint64_t{8} << 20};

// What all the questions of one call may cost matching the policy file's path entries
// together: some 32 questions at their own bound, a second or two. A real policy file's
// entries take a small part of it over hundreds of thousands of paths; a file each of
// whose questions costs nearly its bound would otherwise make a call of thousands of
// paths take minutes.
inline constexpr uint64_t kPolicyCallSteps = uint64_t{256} << 20;

// A loaded policy file with its path entries compiled.
struct LoadedMergePolicy {
  ZenkMergePolicy document;
  std::vector<size_t> usable;  // indexes of entries with pattern, classification and resolver
  codecs::GlobList globs;              // the usable entries' patterns, in order
};

// Reads and decodes root/.zenk/merge-policy.json afresh: none for a blank root, a
// missing or unreadable file, a ".zenk" that is a link, a document that is not valid
// JSON of the expected types, or path entries past kPolicyGlobBudget (with a warning).
std::shared_ptr<const LoadedMergePolicy> readMergePolicy(std::string_view workspaceRoot);

// The policy document `text` (a policy file's bytes, from the work tree or from a commit)
// decoded and compiled as readMergePolicy does; `file` names it in warnings.
std::shared_ptr<const LoadedMergePolicy> decodeMergePolicy(std::string_view text, const std::string& file);

class PolicySession;

// The policy questions, with the compiled policy files of the workspaces asked about.
// Safe to use from several threads.
class PathPolicies {
 public:
  PathPolicies();
  PathPolicies(const PathPolicies&) = delete;
  PathPolicies& operator=(const PathPolicies&) = delete;

  // One question, within kPolicyMatchBudget. A call that asks about many paths asks
  // through one PolicySession, so that the questions share one budget and the call's
  // context.
  ResolvedZenkPathPolicy getPathPolicyForFile(std::string_view workspaceRoot, std::string_view filePath);
  // The answer under a given policy document (none: the built-in table and the
  // fallback alone), named `file` in warnings: for a question that must not be judged
  // by the work tree's file, such as a merge whose incoming side brought one.
  ResolvedZenkPathPolicy getPathPolicyUnder(const LoadedMergePolicy* policy, std::string_view file,
                                            std::string_view filePath);
  bool isWholeFileZenkableStructuredFile(std::string_view workspaceRoot, std::string_view filePath);
  bool isImplicitWholeFileStructuredSync(std::string_view workspaceRoot, std::string_view filePath);

  // The workspace's policy document, or none (see readMergePolicy).
  std::shared_ptr<const LoadedMergePolicy> loadMergePolicy(std::string_view workspaceRoot) EXCLUDES(mu_);

  // From now on, every question about `workspaceRoot` is answered under `policy` (none:
  // the built-in table alone) in place of the work tree's file: for the merge driver,
  // whose work tree mid-merge may hold the policy file the incoming side brought.
  void pinMergePolicy(std::string_view workspaceRoot, std::shared_ptr<const LoadedMergePolicy> policy)
      EXCLUDES(mu_);

 private:
  friend class PolicySession;
  // What the questions asking together have left to spend matching policy files.
  struct MatchAllowance {
    uint64_t stepsLeft = 0;
    bool spent = false;  // a question found it too little: the policy file is no longer matched
  };
  // The answer under `policy` (none: the built-in table and the fallback alone) within
  // `allowance`; `spentBy` is set to why when this question spent it.
  ResolvedZenkPathPolicy resolve(const LoadedMergePolicy* policy, std::string_view filePath, MatchAllowance& allowance,
                                 std::optional<Error>& spentBy);

  struct FileStamp {
    bool present = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    std::string file;
    FileStamp stamp;
    std::shared_ptr<const LoadedMergePolicy> policy;
  };
  static FileStamp stampOf(const std::string& file);
  const codecs::GlobList& builtinGlobs();

  std::once_flag builtinOnce_;
  std::optional<codecs::GlobList> builtinGlobs_;  // set once, through builtinOnce_
  Mutex mu_;  // taken only around cache_ look-ups and stores; the file is read outside it
  std::map<std::string, Entry, std::less<>> cache_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const LoadedMergePolicy>, std::less<>> pinned_ GUARDED_BY(mu_);
};

// The policy questions of one call. Each question first checks the call's context (a
// call past its deadline or canceled fails there, between questions), and all of them
// share one budget: a question may spend kPolicyMatchBudget, and the call's questions
// together kPolicyCallSteps. Once one question has found what it may spend too little,
// the policy file is no longer matched for this call: that question and every later one
// are answered by the built-in rows (then the fallback), with one warning for the call.
// One call's, on one thread.
class PolicySession {
 public:
  PolicySession(PathPolicies& policies, Context ctx, uint64_t callSteps = kPolicyCallSteps);
  PolicySession(const PolicySession&) = delete;
  PolicySession& operator=(const PolicySession&) = delete;

  Result<ResolvedZenkPathPolicy> policyFor(std::string_view workspaceRoot, std::string_view filePath);
  // PathPolicies::isWholeFileZenkableStructuredFile's rule within the session.
  Result<bool> wholeFileZenkableStructured(std::string_view workspaceRoot, std::string_view filePath);
  // Whether a question has spent the budget, so that the rest came from the built-in rows.
  bool spent() const { return allowance_.spent; }
  // From now on the session's questions are answered under `policy` (none: the built-in
  // table alone), named `file` in warnings, in place of the work tree's file: for a
  // merge's questions, which ours' policy judges (oursMergePolicy).
  void judgeBy(std::shared_ptr<const LoadedMergePolicy> policy, std::string file);

 private:
  PathPolicies& policies_;
  Context ctx_;
  PathPolicies::MatchAllowance allowance_;
  uint64_t asked_ = 0;
  bool judgedBy_ = false;  // set by judgeBy: policy_ answers, not the work tree's file
  std::shared_ptr<const LoadedMergePolicy> policy_;
  std::string policyFile_;
};

}  // namespace rerev::merge
