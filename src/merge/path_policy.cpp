/*
 * Answers which merge policy a path gets: the first matching row of the workspace's policy file,
 * else the first matching built-in row, else a plain text fallback. A policy file is decoded and
 * compiled into globs, then shared as one const object through a per-workspace cache that a stat
 * keeps current; a pinned policy goes before that cache. Matching the file's rows spends steps
 * from an allowance, which lasts for one question or for a whole PolicySession, and once it is
 * spent only the built-in rows answer. The cache and the pins are read and changed under mu_.
 */
#include "merge/path_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/file_ops.h"
#include "common/logger.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/record_stream.h"
#include "common/text.h"
#include "merge/structured_merge.h"
#include "merge/zenk_dir.h"

namespace rerev::merge {
namespace {

constexpr size_t kMaxCachedWorkspaces = 64;

ZenkPathPolicy builtin(const char* pattern, const char* classification, const char* resolver, bool sot) {
  return ZenkPathPolicy{pattern, classification, resolver, sot};
}

// Keeps the order of the rows, so the index of a matching glob is also the index of its row;
// resolve looks up builtinPathPolicies() with it.
std::vector<std::string> patternsOf(const std::vector<ZenkPathPolicy>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.pattern);
  return out;
}

ResolvedZenkPathPolicy resolved(const ZenkPathPolicy& p, const char* origin) {
  return ResolvedZenkPathPolicy{normalizeZenkPath(p.pattern), p.classification, p.resolver, p.sourceOfTruth, origin};
}

// Compared with a lower-cased base name, so each entry has to be in lower case: "Pipfile.lock" is
// found as "pipfile.lock".
constexpr std::array<std::string_view, 12> kLockfileBaseNames = {
    "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",    "pnpm-lock.yaml", "poetry.lock",   "pipfile.lock",
    "cargo.lock",        "go.sum",              "composer.lock", "gemfile.lock",  "pubspec.lock", "flake.lock"};

// Compared with the start of the normalised path, slash included: ".zenk/cache/a.json" is
// excluded, ".zenk/cached.json" is not.
constexpr std::array<std::string_view, 5> kImplicitSyncExcludedPrefixes = {
    ".artifacts/", ".claude/worktrees/", ".zenk/cache/", ".tmp-tests/", ".tmp_cli_tests/"};

// A path that normalising leaves as it is: plain ASCII at both ends (no white space
// there), no backslash, no leading "./" or "/", no trailing "/".
bool isNormalForm(std::string_view p) {
  if (p.empty()) return false;
  // Space, control characters, DEL and bytes from 0x80 up fail, so a path that begins with an
  // accented letter goes through normalizeZenkPath. A false answer costs only that work, while a
  // true one skips normalising: whatever else normalizeZenkPath comes to change needs a test here
  // too.
  auto plainEnd = [](unsigned char c) { return c > ' ' && c < 0x7f; };
  if (!plainEnd(static_cast<unsigned char>(p.front())) || !plainEnd(static_cast<unsigned char>(p.back()))) return false;
  if (p.front() == '/' || p.back() == '/' || p.starts_with("./")) return false;
  return p.find('\\') == std::string_view::npos;
}

// Widened before the multiplication, so a narrow time_t does not overflow: 2 s and 5 ns give
// 2000000005.
int64_t nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// The words of the policy file that are none of the classifications, resolvers and value
// strategies rerev knows, each named with its kind ("resolver \"jsn_object\""), so that
// a typing error shows instead of acting without a word: an unknown structured resolver
// makes every two-sided merge of its paths a conflict, an unknown strategy acts as "ours".
std::string unknownPolicyWords(const ZenkMergePolicy& doc) {
  static constexpr std::array<std::string_view, 5> kClassifications = {"lockfile", "generated_artifact", "binary",
                                                                       "code", "structured"};
  static constexpr std::array<std::string_view, 3> kStrategies = {"ours", "theirs", "semver_max"};
  auto among = [](const auto& words) {
    return [&words](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  };
  std::string out;
  auto check = [&](std::string_view kind, const std::string& word, const auto& known) {
    // An empty word is passed over: a path row without a classification or resolver is dropped by
    // decodeMergePolicy instead. A word used in several rows is listed once for each.
    if (word.empty() || known(word)) return;
    if (!out.empty()) out += ", ";
    out += std::string(kind) + " " + quote(word);
  };
  for (const auto& e : doc.pathPolicies) {
    check("classification", e.classification, among(kClassifications));
    check("resolver", e.resolver, [](std::string_view w) { return findResolverWord(w) != nullptr; });
  }
  for (const auto& r : doc.jsonValueRules) check("strategy", r.strategy, among(kStrategies));
  return out;
}

}  // namespace

const std::vector<ZenkPathPolicy>& builtinPathPolicies() {
  static const std::vector<ZenkPathPolicy> table = {
      builtin("**/package-lock.json", "lockfile", "npm_package_lock_v3", false),
      builtin("**/go.sum", "lockfile", "go_sum_graph", false),
      builtin("dist/**", "generated_artifact", "manual", true),
      builtin("out/**", "generated_artifact", "manual", true),
      builtin("build/**", "generated_artifact", "manual", true),
      builtin("coverage/**", "generated_artifact", "manual", true),
      builtin(".next/**", "generated_artifact", "manual", true),
      builtin("**/*.map", "generated_artifact", "manual", true),
      builtin("**/*.min.js", "generated_artifact", "manual", true),
      builtin("**/*.bundle.js", "generated_artifact", "manual", true),
      builtin("**/*.lock", "lockfile", "manual", true),
      builtin("**/*.png", "binary", "manual", true),
      builtin("**/*.jpg", "binary", "manual", true),
      builtin("**/*.jpeg", "binary", "manual", true),
      builtin("**/*.gif", "binary", "manual", true),
      builtin("**/*.ico", "binary", "manual", true),
      builtin("**/*.pdf", "binary", "manual", true),
      builtin("**/*.exe", "binary", "manual", true),
      builtin("**/*.dll", "binary", "manual", true),
      builtin("**/*.so", "binary", "manual", true),
      builtin("**/*.dylib", "binary", "manual", true),
      builtin("**/*.db", "binary", "manual", true),
      builtin("**/*.sqlite", "binary", "manual", true),
      builtin("**/*.sqlite-shm", "binary", "manual", true),
      builtin("**/*.sqlite-wal", "binary", "manual", true),
      builtin("**/*.ts", "code", "ts_ast", false),
      builtin("**/*.tsx", "code", "ts_ast", false),
      builtin("**/*.js", "code", "js_ast", false),
      builtin("**/*.jsx", "code", "js_ast", false),
      builtin("**/*.json", "structured", "json_object", false),
      builtin("**/*.jsonc", "structured", "text", false),
      builtin("**/*.toml", "structured", "toml_object", false),
      builtin("**/*.yml", "structured", "yaml_object", false),
      builtin("**/*.yaml", "structured", "yaml_object", false),
      builtin("**/*.xml", "structured", "text", false),
      builtin("**/*.ini", "structured", "text", false),
      builtin("**/*.cfg", "structured", "text", false),
      builtin("**/*.properties", "structured", "text", false),
      builtin("**/*.conf", "structured", "text", false),
      builtin("**/.editorconfig", "structured", "text", false),
      builtin("**/*.editorconfig", "structured", "text", false),
  };
  return table;
}

// Its classification is "structured" like that of many real rows, so only the origin tells it
// apart; isImplicitWholeFileStructuredSync relies on that to refuse paths no row knows.
ResolvedZenkPathPolicy fallbackPathPolicy() { return ResolvedZenkPathPolicy{"**", "structured", "text", false, "fallback"}; }

// Reads afresh on each call, without the cache. Null stands both for no file and for one that was
// ignored, and leaves the built-in rows to answer.
std::shared_ptr<const LoadedMergePolicy> readMergePolicy(std::string_view workspaceRoot) {
  if (isBlank(workspaceRoot)) return nullptr;
  auto file = zenkFilePath(workspaceRoot, "merge-policy.json");
  if (!file) return nullptr;
  // A policy file that cannot be read (a link out of the workspace, a FIFO, a device)
  // counts as absent.
  auto text = fs::readWorkspaceFile(workspaceRoot, *file, fs::kWorkspaceStateReadLimit);
  if (!text) return nullptr;
  return decodeMergePolicy(*text, *file);
}

// Serves the file on disk and the blob oursMergePolicy takes from git alike; `file` is only the
// name shown in warnings. Text that does not decode, or globs past the budget, drop the whole
// document, while unknown words only warn.
std::shared_ptr<const LoadedMergePolicy> decodeMergePolicy(std::string_view text, const std::string& file) {
  ZenkMergePolicy doc;
  if (auto decoded = json::decodeInto(text, doc); !decoded) {
    log::warn("zenk merge policy file ignored: it does not read as a merge policy, so the built-in rows apply",
              {{"file", file}, {"err", decoded.error().text()}});
    return nullptr;
  }
  if (std::string unknown = unknownPolicyWords(doc); !unknown.empty()) {
    log::warn("zenk merge policy file names words rerev does not know; they are used as written",
              {{"file", file}, {"words", unknown}});
  }
  // Maps a glob's index back to its row, as incomplete rows get no glob. With three rows of which
  // row 1 lacks a resolver, usable is {0, 2}, and a match of glob 1 means row 2.
  std::vector<size_t> usable;
  std::vector<std::string> patterns;
  for (size_t i = 0; i < doc.pathPolicies.size(); ++i) {
    const auto& e = doc.pathPolicies[i];
    if (e.pattern.empty() || e.classification.empty() || e.resolver.empty()) continue;
    usable.push_back(i);
    patterns.push_back(e.pattern);
  }
  auto globs = codecs::GlobList::compile(patterns, kPolicyGlobBudget);
  if (!globs) {
    log::warn("zenk merge policy file ignored: its path policies are past what a policy file may hold",
              {{"file", file}, {"err", globs.error().text()}});
    return nullptr;
  }
  // usable holds indices rather than pointers, so it stays right after doc is moved. The object is
  // const from here on because the cache, the pins and callers share it.
  return std::make_shared<const LoadedMergePolicy>(
      LoadedMergePolicy{std::move(doc), std::move(usable), std::move(*globs)});
}

PathPolicies::PathPolicies() = default;

// When several threads ask first, one compiles and the others wait for it; later calls read the
// finished list without taking mu_.
const codecs::GlobList& PathPolicies::builtinGlobs() {
  // Compiled by the first question rather than at construction: the merge driver builds
  // its policies before it starts git, and asks only once git is running.
  std::call_once(builtinOnce_, [this] { builtinGlobs_.emplace(patternsOf(builtinPathPolicies())); });
  return *builtinGlobs_;
}

// A failed stat, whatever the reason, gives a stamp that is not present. The change time is kept
// beside the modification time because a tool can set the latter back after an edit of the same
// size.
PathPolicies::FileStamp PathPolicies::stampOf(const std::string& file) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = nanos(st.st_mtim);
  stamp.ctimeNs = nanos(st.st_ctim);
  return stamp;
}

std::shared_ptr<const LoadedMergePolicy> PathPolicies::loadMergePolicy(std::string_view workspaceRoot) {
  if (workspaceRoot.empty()) return nullptr;
  // One stat per question. A file whose identity and times are those of the file
  // compiled before is that file; anything else is looked at afresh, the ".zenk"
  // link check included.
  {
    MutexLock lock(mu_);
    // A pin is answered before the disk is looked at, and a null pin counts too: it means the
    // built-in rows alone, whatever file the work tree holds.
    if (auto pin = pinned_.find(workspaceRoot); pin != pinned_.end()) return pin->second;
    auto it = cache_.find(workspaceRoot);
    if (it != cache_.end()) {
      FileStamp now = stampOf(it->second.file);
      // A cached null is a hit as well, so a file that did not decode is neither parsed nor warned
      // about again until its stamp changes.
      if (now.present && now == it->second.stamp) return it->second.policy;
    }
  }
  // The lock is not held from here while the file is read, so two threads may load the same
  // workspace at once; the later one overwrites the entry.
  if (isBlank(workspaceRoot)) return nullptr;
  std::string dir = zenkDirPath(workspaceRoot);
  struct stat st {};
  // lstat does not follow a final link, so a ".zenk" that is a symbolic link is no directory here
  // and gives no policy.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::string file = dir + "/merge-policy.json";
  // Taken before the read and compared after it. A stamp taken only afterwards could join old text
  // to new file times, and that stale entry would then keep passing the check above.
  FileStamp before = stampOf(file);
  if (!before.present) return nullptr;
  auto policy = readMergePolicy(workspaceRoot);
  // A file that changed while it was read is used for this call only.
  if (stampOf(file) == before) {
    MutexLock lock(mu_);
    // Only a new workspace arriving at a full cache empties it. Policies already handed out live
    // on through their shared_ptr, and the pins are in a map of their own.
    if (cache_.size() >= kMaxCachedWorkspaces && cache_.find(workspaceRoot) == cache_.end()) cache_.clear();
    cache_[std::string(workspaceRoot)] = Entry{std::move(file), before, policy};
  }
  return policy;
}

// A later pin for the same root replaces the earlier one. The key is the root's exact text, so the
// pin is found only by callers that spell the root the same way.
void PathPolicies::pinMergePolicy(std::string_view workspaceRoot, std::shared_ptr<const LoadedMergePolicy> policy) {
  MutexLock lock(mu_);
  pinned_[std::string(workspaceRoot)] = std::move(policy);
}

// The allowance belongs to the caller and carries over between questions. spentBy is set only by
// the question that spends it, so a session warns once rather than for each later path.
ResolvedZenkPathPolicy PathPolicies::resolve(const LoadedMergePolicy* policy, std::string_view filePath,
                                             MatchAllowance& allowance, std::optional<Error>& spentBy) {
  // Matching normalises the path once more, as it does the patterns.
  std::string matched;
  if (isNormalForm(filePath)) {
    matched.assign(filePath);
  } else {
    std::string p = normalizeZenkPath(filePath);
    // A path of which nothing is left is matched against no row and gets the fallback.
    if (p.empty()) return fallbackPathPolicy();
    matched = normalizeZenkPath(p);
  }
  if (!allowance.spent && policy != nullptr) {
    // One question may use no more than its own cap, even when the call has more left. Were the
    // cap 200 with 500 steps left, matching would start with 200; if it ends with 150, then 50 are
    // charged and 450 remain.
    uint64_t left = std::min(allowance.stepsLeft, kPolicyMatchBudget.maxSteps);
    const uint64_t given = left;
    auto idx = policy->globs.firstMatchSpending(matched, kPolicyMatchBudget.maxPathBytes, left);
    allowance.stepsLeft -= given - left;
    // Any error counts as spent, not only a lack of steps, so a session's later questions skip the
    // file's rows too. This question goes on to the built-in rows.
    if (!idx) {
      allowance.spent = true;
      spentBy = std::move(idx.error());
    } else if (*idx >= 0) {
      return resolved(policy->document.pathPolicies[policy->usable[static_cast<size_t>(*idx)]], "repo");
    }
  }
  // The built-in rows take nothing from the allowance, so they can answer after it is spent.
  int idx = builtinGlobs().firstMatchNormalized(matched);
  if (idx >= 0) return resolved(builtinPathPolicies()[static_cast<size_t>(idx)], "builtin");
  return fallbackPathPolicy();
}

ResolvedZenkPathPolicy PathPolicies::getPathPolicyForFile(std::string_view workspaceRoot, std::string_view filePath) {
  // The temporary shared_ptr lives until the end of this full expression, which keeps the raw
  // pointer valid throughout the call.
  return getPathPolicyUnder(loadMergePolicy(workspaceRoot).get(), zenkDirPath(workspaceRoot) + "/merge-policy.json",
                            filePath);
}

ResolvedZenkPathPolicy PathPolicies::getPathPolicyUnder(const LoadedMergePolicy* policy, std::string_view file,
                                                        std::string_view filePath) {
  // Each question starts with a full allowance, so one costly path does not switch the file's rows
  // off for the next, as it would in a PolicySession.
  MatchAllowance allowance{.stepsLeft = kPolicyMatchBudget.maxSteps};
  std::optional<Error> spentBy;
  auto answer = resolve(policy, filePath, allowance, spentBy);
  if (spentBy) {
    log::warn("zenk merge policy file ignored for a path: matching its path policies costs more than a question may",
              {{"file", std::string(file)},
               {"pathBytes", static_cast<uint64_t>(filePath.size())},
               {"err", spentBy->text()}});
  }
  return answer;
}

// callSteps is shared by all questions of the session. The session refers to `policies` without
// copying it, so that object has to outlive it.
PolicySession::PolicySession(PathPolicies& policies, Context ctx, uint64_t callSteps)
    : policies_(policies), ctx_(std::move(ctx)), allowance_{.stepsLeft = callSteps} {}

// The flag is kept apart from the pointer because null is a valid choice: it means the built-in
// rows alone, not a load from the work tree. Steps already spent are not given back.
void PolicySession::judgeBy(std::shared_ptr<const LoadedMergePolicy> policy, std::string file) {
  judgedBy_ = true;
  policy_ = std::move(policy);
  policyFile_ = std::move(file);
}

Result<ResolvedZenkPathPolicy> PolicySession::policyFor(std::string_view workspaceRoot, std::string_view filePath) {
  // A context that has ended gives an error instead of a policy, and the question is not counted
  // in the number the warning shows.
  REREV_RETURN_IF_ERROR(ctx_.check());
  ++asked_;
  std::optional<Error> spentBy;
  // Holding a shared_ptr here keeps the policy alive during the match even if another thread
  // empties the cache.
  std::shared_ptr<const LoadedMergePolicy> policy = judgedBy_ ? policy_ : policies_.loadMergePolicy(workspaceRoot);
  auto answer = policies_.resolve(policy.get(), filePath, allowance_, spentBy);
  if (spentBy) {
    log::warn(
        "zenk merge policy file ignored for the rest of the call: matching its path policies costs more than a call "
        "may, so the built-in rows answer from this path on",
        {{"file", judgedBy_ ? policyFile_ : zenkDirPath(workspaceRoot) + "/merge-policy.json"},
         {"question", asked_},
         {"pathBytes", static_cast<uint64_t>(filePath.size())},
         {"err", spentBy->text()}});
  }
  return answer;
}

Result<bool> PolicySession::wholeFileZenkableStructured(std::string_view workspaceRoot, std::string_view filePath) {
  // Tested before policyFor, so an empty path answers false even under an ended context and spends
  // no steps.
  if (normalizeZenkPath(filePath).empty()) return false;
  REREV_ASSIGN_OR_RETURN(auto policy, policyFor(workspaceRoot, filePath));
  return policy.wholeFileStructured();
}

// The same question outside a session: it has an allowance of its own and checks no context.
bool PathPolicies::isWholeFileZenkableStructuredFile(std::string_view workspaceRoot, std::string_view filePath) {
  if (normalizeZenkPath(filePath).empty()) return false;
  return getPathPolicyForFile(workspaceRoot, filePath).wholeFileStructured();
}

// The name and prefix tests come before the policy, so a policy file that calls
// "package-lock.json" structured does not bring it in. Under the built-in rows "app.json" and
// "app.ini" pass, as the "text" resolver is not "manual", while "notes.txt" matches no row and is
// refused.
bool PathPolicies::isImplicitWholeFileStructuredSync(std::string_view workspaceRoot, std::string_view filePath) {
  std::string p = normalizeZenkPath(filePath);
  if (p.empty()) return false;
  size_t slash = p.rfind('/');
  std::string last = toLower(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1));
  for (auto name : kLockfileBaseNames) {
    if (last == name) return false;
  }
  // `last` is already in lower case, so "Data.MIN.json" is refused as well.
  if (hasSuffix(last, ".min.json") || hasSuffix(last, ".bundle.json")) return false;
  for (auto prefix : kImplicitSyncExcludedPrefixes) {
    if (hasPrefix(p, prefix)) return false;
  }
  auto policy = getPathPolicyForFile(workspaceRoot, filePath);
  if (policy.origin == "fallback" || policy.classification != "structured" || policy.sourceOfTruth) return false;
  return policy.resolver != "manual";
}

}  // namespace rerev::merge
