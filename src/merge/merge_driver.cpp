#include "merge/merge_driver.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "common/env.h"
#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"
#include "git/runner.h"
#include "merge/binary_replace.h"
#include "merge/learned_merge.h"
#include "merge/line_merge_checks.h"
#include "merge/line_ops.h"
#include "merge/local_first.h"
#include "merge/merge_output.h"
#include "merge/ours_policy.h"
#include "merge/pending_conflicts.h"
#include "merge/settled_parts.h"
#include "codecs/json_pointer.h"
#include "codecs/split_lines.h"
#include "merge/structured_merge.h"
#include "merge/structured_sync_state.h"
#include "merge/value_rules.h"
#include "merge/zenkable_files.h"

namespace rerev::merge {
namespace {

// How long the structured-sync database may take over one driver run, all its calls
// together: as long as a daemon call. git waits for the driver, so a file that does not
// answer (a lock held elsewhere, a schema that loops) fails the merge of that file
// instead of holding git.
constexpr auto kStoreLimit = std::chrono::seconds(15);

// The most of one side the driver reads: the largest file git's own merge still takes as
// text. A side past it is refused before it is read; a side that grows while it is read
// is read to the size it had when opened.
constexpr int64_t kSideReadLimit = int64_t{1023} << 20;

// A store call's failure, with what it was asked.
Error storeError(std::string_view what, const Error& cause) {
  return Error::wrap("the structured-sync database (" + std::string(what) + ")", cause);
}

std::string currentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::string absolutePath(std::string_view p) {
  if (path::isAbs(p)) return path::clean(p);
  std::string cwd = currentDirectory();
  return cwd.empty() ? std::string() : path::join({cwd, p});
}

// "git rev-parse --show-toplevel" in `dir` (empty: the inherited directory).
git::GitCommand topLevelCommand(const std::string& dir) { return git::GitCommand{dir, {"rev-parse", "--show-toplevel"}}; }

Result<std::string> topLevelFromRun(const Result<RunResult>& run) {
  if (!run) return std::unexpected(run.error());
  return trimSpace(run->out);
}

bool isDirectory(const std::string& p) {
  auto info = fs::stat(p);
  return info && info->isDir();
}

// Content git cannot diff as text: a NUL byte in the first 8000 bytes.
bool looksBinary(std::string_view data) { return data.substr(0, 8000).find('\0') != std::string_view::npos; }

// A local-first merge keeps ours whole: every line theirs changed gives way, ranges that
// meet told as one.
SettledParts localFirstParts(const std::vector<MergeOp>& theirsOps) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const MergeOp& op : theirsOps) {
    int64_t first = std::max<int64_t>(op.start, 1);
    spans.emplace_back(first, op.kind == "insert" ? first : std::max(first, op.start + op.oldCount - 1));
  }
  std::sort(spans.begin(), spans.end());
  SettledParts out;
  for (size_t i = 0; i < spans.size();) {
    auto [first, last] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= last + 1; ++i) last = std::max(last, spans[i].second);
    out.push_back(SettledPart{SettledPart::Unit::kLines, std::to_string(first) + "-" + std::to_string(last), "ours",
                              kWhyLocalFirst, false});
  }
  return out;
}

// Whether a path under `policy` is settled before the line merge as a rule: merged as a
// document, or replaced whole by a decision.
bool linesUnlikely(const ResolvedZenkPathPolicy& policy) {
  if (const StructuredResolver* r = findResolverWord(policy.resolver); r != nullptr && r->settledBeforeLines) {
    return true;
  }
  return policy.classification == "binary" || policy.classification == "generated_artifact" || policy.sourceOfTruth;
}

struct Inputs {
  std::string base, ours, theirs;
};

// What the merge of a managed structured file came to: a merged document, a merge by
// lines (a side holds what the tree cannot carry: the result must still read in the
// format, and becomes the canonical content), a merge as text (a side is no document of
// its format: merged as any text file is, held to nothing), or a refusal.
struct StructuredOutcome {
  enum class Kind : uint8_t { kMerged, kByLines, kAsText, kConflict };
  Kind kind = Kind::kConflict;
  std::string text;                        // kMerged
  SettledParts settled;                    // kMerged
  Refusal refusal = Refusal::kNoResolver;  // kConflict
  std::string detail;                      // kConflict: as refusalLine takes it

  static StructuredOutcome merged(std::string text, SettledParts settled = {}) {
    return StructuredOutcome{Kind::kMerged, std::move(text), std::move(settled)};
  }
  static StructuredOutcome refused(Refusal why, std::string detail) {
    return StructuredOutcome{Kind::kConflict, "", {}, why, std::move(detail)};
  }
};

// How a clean result is finished: a structured document (a managed one recorded as the
// canonical content), a structured file merged by lines (read back in its format first,
// then recorded when managed), or text (neither).
enum class Road : uint8_t { kDocument, kStructuredByLines, kText };

// Why a value rule's side was kept: the rule by its strategy. A word rerev does not know
// acts as "ours" (the policy file's check names it too), and the line says so rather
// than let the word read as what it may have meant ("newest").
std::string valueRuleWhy(const std::string& strategy) {
  if (strategy.empty() || strategy == "ours") return "value rule ours";
  if (strategy == "theirs" || strategy == "semver_max") return "value rule " + strategy;
  return "value rule " + quote(strategy) + ", a strategy rerev does not know, which acts as ours";
}

using KeyPath = std::vector<std::string>;

// Where both sides changed a value of the document, each differently: the keys down to
// it (a list, or a value of another type, is one value). Absent values are null.
void collisions(const json::Value* b, const json::Value* o, const json::Value* t, KeyPath& at,
                std::vector<KeyPath>& out) {
  auto same = [](const json::Value* x, const json::Value* y) { return x == nullptr ? y == nullptr : y != nullptr && *x == *y; };
  if (same(o, t) || same(o, b) || same(t, b)) return;
  if (o != nullptr && t != nullptr && o->is_object() && t->is_object() && (b == nullptr || b->is_object())) {
    std::set<std::string> keys;
    for (const json::Value* side : {b, o, t}) {
      if (side == nullptr) continue;
      for (const auto& [k, v] : side->items()) keys.insert(k);
    }
    auto member = [](const json::Value* side, const std::string& k) -> const json::Value* {
      if (side == nullptr) return nullptr;
      auto it = side->find(k);
      return it == side->end() ? nullptr : &*it;
    };
    for (const std::string& k : keys) {
      at.push_back(k);
      collisions(member(b, k), member(o, k), member(t, k), at, out);
      at.pop_back();
    }
    return;
  }
  out.push_back(at);
}

// Whether every value both sides changed differently lies within a value the rules set:
// then the line merge's choices where the sides met are all the rules' to tell.
bool rulesCoverEveryCollision(const std::vector<ValueRuleChoice>& choices, const Inputs& in) {
  auto b = parseJsonDocument(in.base), o = parseJsonDocument(in.ours), t = parseJsonDocument(in.theirs);
  KeyPath at;
  std::vector<KeyPath> met;
  collisions(b ? &*b : nullptr, o ? &*o : nullptr, t ? &*t : nullptr, at, met);
  if (met.empty()) return false;
  std::vector<KeyPath> ruled;
  for (const ValueRuleChoice& c : choices) {
    if (auto segments = codecs::pointerSegments(c.pointer)) ruled.push_back(std::move(*segments));
  }
  return std::all_of(met.begin(), met.end(), [&](const KeyPath& p) {
    return std::any_of(ruled.begin(), ruled.end(),
                       [&](const KeyPath& r) { return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin()); });
  });
}

// Whether two texts read as the same JSON document once the values at `pointers` are
// set aside (made null where they are).
bool sameApartFrom(std::string_view a, std::string_view b, const std::vector<std::string>& pointers) {
  auto x = parseJsonDocument(a), y = parseJsonDocument(b);
  if (!x || !y) return false;
  for (const std::string& p : pointers) {
    for (json::Value* doc : {&*x, &*y}) {
      if (codecs::getPointerValue(*doc, p) != nullptr) codecs::setPointerValue(*doc, p, json::Value());
    }
  }
  return *x == *y;
}

// The text a line merge would have made had the other side's change been kept at one
// of its settled parts; none when that cannot be told.
using OtherwiseText = std::function<std::optional<std::string>(const SettledPart&)>;

// The parts a value rule settled, in place of what the merge said about the same places:
// the file holds the rule's value there. A rule that dropped no side's change says
// nothing. A merge by lines names base lines, not values: a part of it gives way when
// keeping the other side's lines there would have changed nothing but values the rules
// set (`merged` is the text before the rules), since the file holds the rules' values
// there; where that cannot be told, when the rules set every value both sides changed.
void ruleSettled(const std::vector<ValueRuleChoice>& choices, const Inputs& in, std::string_view merged,
                 const OtherwiseText& otherwise, SettledParts& settled) {
  if (!choices.empty() && std::any_of(settled.begin(), settled.end(), [](const SettledPart& p) {
        return p.unit == SettledPart::Unit::kLines;
      })) {
    std::vector<std::string> pointers;
    for (const ValueRuleChoice& c : choices) pointers.push_back(c.pointer);
    std::optional<bool> covered;
    std::erase_if(settled, [&](const SettledPart& p) {
      if (p.unit != SettledPart::Unit::kLines) return false;
      if (auto alt = otherwise ? otherwise(p) : std::nullopt) return sameApartFrom(*alt, merged, pointers);
      if (!covered) covered = rulesCoverEveryCollision(choices, in);
      return *covered;
    });
  }
  for (const ValueRuleChoice& c : choices) {
    std::erase_if(settled, [&](const SettledPart& p) {
      if (p.unit != SettledPart::Unit::kKey) return false;
      if (c.place.empty() || p.place == c.place) return true;
      return p.place.starts_with(c.place) && (p.place[c.place.size()] == '.' || p.place[c.place.size()] == '[');
    });
    bool oursDropped = c.oursChanged && !c.oursHeld;
    bool theirsDropped = c.theirsChanged && !c.theirsHeld;
    if (!oursDropped && !theirsDropped) continue;
    SettledPart part{SettledPart::Unit::kKey, c.place, c.side, valueRuleWhy(c.strategy)};
    if (c.side == "ours") {
      part.bothSides = c.oursChanged;
    } else if (c.side == "theirs") {
      part.bothSides = c.theirsChanged;
    } else {
      part.bothSides = oursDropped && theirsDropped;
      if (!part.bothSides) part.changedOn = oursDropped ? "ours" : "theirs";
    }
    settled.push_back(std::move(part));
  }
}

class Pipeline {
 public:
  Pipeline(PathPolicies& policies, MergeOutput output, const DriverGit& git, int markerSize)
      : policies_(policies),
        output_(std::move(output)),
        git_(git),
        markerSize_(markerSize),
        store_(Context::withTimeout(Context::background(), kStoreLimit)) {}  // the driver: one bound of its own

  Result<int> run(const std::string& basePath, const std::string& oursPath, const std::string& theirsPath,
                  std::string_view filePath);

  // Once the run is over, whatever it answered: an ours side found to be a link or a
  // FIFO holds what the run leaves there (its result, the ours side as read when it left
  // the output untouched, nothing after an error).
  Status replaceIrregularOutput(bool failed) const {
    return output_.replaceIrregularWith(failed ? std::string_view() : left_ != nullptr ? *left_ : in_.ours);
  }

 private:
  // Writes `content` to the output, kept as what the output holds.
  Status leave(std::string content) {
    written_ = std::move(content);
    left_ = &written_;
    return output_.write(written_);
  }
  Status leaveSide(const std::string& side) {
    left_ = &side;
    return output_.write(side);
  }

  std::string fileName() const { return ctx_.filePath.empty() ? output_.path() : ctx_.filePath; }
  static void say(const std::string& line) {
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // The value rules applied to `text`; what they chose replaces what the merge said
  // about the same places (`otherwise`: for the line merge's settled parts, while its ops
  // are at hand).
  std::string applyRules(const std::string& text, const OtherwiseText& otherwise = {}) {
    std::vector<ValueRuleChoice> choices;
    auto ruled = applyZenkableValueRules(policies_, ctx_.workspaceRoot, ctx_.filePath, text, in_.base, in_.ours,
                                         in_.theirs, &choices);
    ruleSettled(choices, in_, text, otherwise, settled_);
    return std::move(ruled.content);
  }

  // Every clean result ends here: the value rules, the read-back of a structured file
  // merged by lines, the write, the canonical content of a managed file, and the line
  // of what was settled.
  //
  // A result of the line merge (`byLines`) is held to the checks of its road first: it
  // must read back in its format, hold the merge of the sides' values, and hold no key
  // that both sides added; one that does not is git's merge to make.
  Result<int> finish(const std::string& text, bool byLines = false, const OtherwiseText& otherwise = {}) {
    std::string ruled = applyRules(text, otherwise);
    if (byLines) {
      if (auto why = linesResultFault(ruled); !why.empty()) return leaveToGitsMerge(why);
    }
    REREV_RETURN_IF_ERROR(leave(std::move(ruled)));
    REREV_RETURN_IF_ERROR(recordCanonical());
    say(settledLine(fileName(), settled_));
    return kMergeClean;
  }

  // Why a clean result of the line merge is not one to write, "" when it is.
  std::string linesResultFault(const std::string& merged) const {
    if (road_ == Road::kStructuredByLines) {
      if (!decodesInFormat(resolver_, merged)) return "its merge by lines does not read back as " + formatName();
      if (auto why = byLinesMergeMovesValues(policy_.resolver, in_.base, in_.ours, in_.theirs, merged); !why.empty()) {
        return why;
      }
    }
    if (auto at = keyAddedTwice(policy_.resolver, in_.base, in_.ours, in_.theirs, merged); !at.empty()) {
      return "merged by lines, it holds the key " + at + " twice, added on both sides";
    }
    return "";
  }

  std::string formatName() const {
    return resolver_ != nullptr && !resolver_->format.empty() ? std::string(resolver_->format) : policy_.resolver;
  }

  // A managed structured file's written result becomes its canonical content; a file
  // merged as text (a side is no document of its format) is held to nothing.
  Status recordCanonical() {
    if (!managed_ || road_ == Road::kText) return {};
    if (auto st = updateStructuredSyncCanonical(store_, ctx_.workspaceRoot, ctx_.filePath, written_, "merge_driver",
                                                policy_);
        !st) {
      return fail(storeError("canonical update", st.error()));
    }
    return {};
  }

  // Every conflict without markers ends here: the output untouched, and a line that
  // says why and what to do.
  Result<int> refuse(Refusal why, std::string_view detail = {}) const {
    say(refusalLine(fileName(), why, detail));
    return kMergeConflict;
  }

  // A line merge that is not the merge of the documents: the file is git's merge. Where
  // git conflicts, its markers (exit 1, with the reason); where git is clean and its text
  // reads as a document of the format with no key that both sides added, git's result is
  // the merge (exit 0); a clean text that does not read back is still git's, so that both
  // sides' changes are there to see, but a conflict, and the line says why. Under
  // local-first the local side stands where the sides meet, as in the text fallback:
  // ours whole, as it came, and no markers in a merge the daemon runs.
  Result<int> leaveToGitsMerge(const std::string& why) {
    if (isMergeLocalFirstActive(ctx_.workspaceRoot)) {
      settled_ = localFirstParts(theirsOps_ != nullptr ? *theirsOps_ : std::vector<MergeOp>{});
      return finish(in_.ours);
    }
    auto git = mergeWithGit(codecs::splitLines(in_.base), codecs::splitLines(in_.ours), codecs::splitLines(in_.theirs),
                            git_.run, labels());
    if (!git.ok) {
      REREV_RETURN_IF_ERROR(leaveSide(in_.ours));
      say(leftToGitLine(fileName(), why, {}, git.failure));
      return kMergeConflict;
    }
    std::string fault = git.conflict ? "" : gitsCleanFault(git.text);
    const bool clean = !git.conflict && fault.empty();
    REREV_RETURN_IF_ERROR(leave(std::move(git.text)));
    if (clean) {
      REREV_RETURN_IF_ERROR(recordCanonical());
      return kMergeClean;
    }
    say(leftToGitLine(fileName(), why, fault));
    return kMergeConflict;
  }

  // Why git's clean merge of a structured file is no document to write: it does not
  // read back in the format, or holds a key both sides added; "" when it is one.
  std::string gitsCleanFault(const std::string& text) const {
    if (!decodesInFormat(resolver_, text)) return "does not read back as " + formatName();
    if (auto at = keyAddedTwice(policy_.resolver, in_.base, in_.ours, in_.theirs, text); !at.empty()) {
      return "holds the key " + at + " twice";
    }
    return "";
  }

  ConflictLabels labels() const { return conflictLabelsFromEnvironment(ctx_.theirsBranch, markerSize_); }

  Result<int> writeReplaceDecisionWinner() {
    auto d = getBinaryReplaceDecision(store_, ctx_.workspaceRoot, ctx_.filePath);
    if (!d) return fail(storeError("replace decision", d.error()));
    if (d->filePath.empty() || d->status != "resolved") return refuse(Refusal::kNoReplaceDecision, policy_.pattern);
    const bool ours = d->oursWins();
    REREV_RETURN_IF_ERROR(leaveSide(ours ? in_.ours : in_.theirs));
    // The decision stands for every later merge of the path until it is claimed again:
    // each one it decides is said.
    say(replacedLine(fileName(), ours ? "ours" : "theirs", d->decisionId));
    return kMergeClean;
  }

  Result<StructuredOutcome> resolveStructuredSyncMerge() const {
    using Kind = StructuredOutcome::Kind;
    if (in_.ours == in_.theirs) return StructuredOutcome::merged(in_.ours);
    if (in_.base == in_.ours) return StructuredOutcome::merged(in_.theirs);
    if (in_.base == in_.theirs) return StructuredOutcome::merged(in_.ours);
    if (policy_.resolver == "text") return StructuredOutcome::refused(Refusal::kTextResolver, policy_.pattern);
    // The code resolvers merge no document of their own: their files are merged by lines,
    // as a code file is, rather than answered with ours alone.
    if (policy_.resolver == "js_ast" || policy_.resolver == "ts_ast") return StructuredOutcome{Kind::kByLines};
    SettledParts parts;
    auto r = resolver_ != nullptr ? resolver_->merge(in_.base, in_.ours, in_.theirs, &parts)
                                  : resolveStructuredMerge(policy_, in_.base, in_.ours, in_.theirs, &parts);
    if (r) return StructuredOutcome::merged(std::move(*r), std::move(parts));
    using Failure = StructuredMergeFailure;
    switch (r.error().reason) {
      case Failure::kResolverUnavailable:
        return StructuredOutcome::refused(Refusal::kNoResolver, policy_.resolver);
      case Failure::kNotReadBack:
        sayNotReadBack(r.error().error);
        return StructuredOutcome{Kind::kByLines};
      case Failure::kUncarriedContent:
        return StructuredOutcome{Kind::kByLines};
      case Failure::kNotInFormat:
        return StructuredOutcome{Kind::kAsText};
      case Failure::kSourceOfTruthOverlap: {
        // One side deleted what the other edited: an error of the run (exit 2), which git
        // records as a conflict as it does any other, ours left as it was. The line names
        // the file and the way out around the resolver's own words.
        const Error& cause = r.error().error;
        return std::unexpected(Error::wrapping(documentConflictText(fileName(), cause.text()), cause));
      }
      case Failure::kOther:
        break;
    }
    return std::unexpected(r.error().error);
  }

  // A merged document whose written text reads as another one is merged by lines: the
  // writer's fault is said, so that it does not pass unseen.
  void sayNotReadBack(const Error& why) const { say(notReadBackLine(fileName(), why.text())); }

  // Steps 3-7: what the path policy decides before any line merge; nothing when the
  // file goes on to the line merge.
  Result<std::optional<int>> byPolicy();
  // Steps 8-10.
  Result<int> byLines();

  // Takes the lines over: the entry holds all three sides whole, which for a large file
  // would otherwise be copied line by line once more.
  void scheduleResolutionLearning(Lines base, Lines ours, Lines theirs, const std::string& reason) {
    if (ctx_.workspaceRoot.empty() || ctx_.filePath.empty()) return;
    // The conflict is git's whether or not the entry is written (its markers are in the
    // output, its sides in the index); the entry only feeds the learned patterns.
    ignoreFailure(writePendingConflict(
        ctx_.workspaceRoot,
        PendingConflict{ctx_.filePath, std::move(base), std::move(ours), std::move(theirs), reason, unixMillis()}));
  }

  PathPolicies& policies_;
  MergeOutput output_;
  // What the output holds once written (`left_`, which may point at a side instead).
  std::string written_;
  const std::string* left_ = nullptr;
  const DriverGit& git_;
  // The conflict markers' length git asked for (0: git merge-file's own).
  int markerSize_ = 0;
  // The bound of every structured-sync database call of this run (kStoreLimit).
  Context store_;
  ResolvedZenkPathPolicy policy_;
  // The policy's structured resolver, looked up once (null for a word without one).
  const StructuredResolver* resolver_ = nullptr;
  Road road_ = Road::kText;
  // A managed structured file (policy.wholeFileStructured()): its result is recorded.
  bool managed_ = false;
  SettledParts settled_;
  MergeContext ctx_;
  Inputs in_;
  // git's children of this run: the top level and the two diffs, started together.
  std::unique_ptr<git::GitGroup> group_;
  // The line merge's two diffs, once started (startDiffs_).
  std::optional<size_t> oursDiff_, theirsDiff_;
  std::function<void()> startDiffs_;
  Lines baseLines_, oursLines_, theirsLines_;
  // Theirs' line changes while the merge by lines that holds them runs (for a
  // local-first line); null otherwise.
  const std::vector<MergeOp>* theirsOps_ = nullptr;
};

Result<int> Pipeline::run(const std::string& basePath, const std::string& oursPath, const std::string& theirsPath,
                          std::string_view filePath) {
  const Context bg = Context::background();  // git waits on the driver; no call here
  // git is started once for the lot: the top level, and on speculation the two diffs
  // that a line merge needs, all at once. Diffs that no step waits for are stopped.
  // A path the built-in rows merge as a document (or replace whole) mostly never
  // reaches the line merge: its diffs start only once a step needs them, so that a
  // merge of many small documents does not pay two git processes per file for nothing.
  group_ = git_.groups(bg);
  std::vector<std::string> askIn;
  if (trimSpace(envValue("ZENK_MERGE_WORKSPACE_ROOT")).empty()) askIn = topLevelDirectories(oursPath);
  std::optional<size_t> firstAsk;
  if (!askIn.empty()) firstAsk = group_->start(topLevelCommand(askIn.front()));
  startDiffs_ = [this, basePath, oursPath, theirsPath] {
    if (oursDiff_) return;
    oursDiff_ = group_->start(diffOpsCommand(basePath, oursPath));
    theirsDiff_ = group_->start(diffOpsCommand(basePath, theirsPath));
  };
  if (!linesUnlikely(policies_.getPathPolicyForFile("", filePath))) startDiffs_();
  auto topLevel = [&]() -> Result<std::string> {
    Result<std::string> top = fail("no directory to ask");
    for (size_t i = 0; i < askIn.size(); ++i) {
      top = topLevelFromRun(i == 0 ? group_->wait(*firstAsk) : git_.run(bg, topLevelCommand(askIn[i]), nullptr));
      if (top) return top;
    }
    return top;
  };
  // 1. Context and policy.
  ctx_ = inferMergeContext(oursPath, filePath, topLevel);
  if (!ctx_.workspaceRoot.empty()) {
    // Mid-merge the work tree may hold the policy file the incoming side brought (git
    // writes a clean side's files before it merges others): every question of this run
    // is answered under ours' own.
    policies_.pinMergePolicy(ctx_.workspaceRoot,
                             oursMergePolicy(bg, ctx_.workspaceRoot, "HEAD", policies_, git_.run).policy);
  }
  policy_ = policies_.getPathPolicyForFile(ctx_.workspaceRoot, ctx_.filePath);
  resolver_ = findStructuredResolver(policy_.resolver);
  // 2. The three sides.
  for (auto [p, into] : {std::pair{&basePath, &in_.base}, std::pair{&oursPath, &in_.ours},
                         std::pair{&theirsPath, &in_.theirs}}) {
    // git's temporary files, or the user's own: regular files within the limit, read as
    // they were when opened, and no link, which anyone in the work tree may have put in
    // the place of git's file.
    REREV_ASSIGN_OR_RETURN(auto data, fs::readRegularFileNotLink(*p, kSideReadLimit));
    *into = std::move(data);
  }
  REREV_ASSIGN_OR_RETURN(auto decided, byPolicy());
  if (decided) return *decided;
  return byLines();
}

Result<std::optional<int>> Pipeline::byPolicy() {
  const ResolvedZenkPathPolicy& policy = policy_;
  const bool managed = policy.wholeFileStructured();
  managed_ = managed;
  // 3. The structured-sync fence.
  if (managed) {
    auto check = structuredSyncFenceRejected(store_, ctx_.workspaceRoot, ctx_.filePath, in_.base, policy);
    if (!check) return fail(storeError("fence", check.error()));
    if (check->rejected) return refuse(check->state.paused ? Refusal::kFencePaused : Refusal::kFenceBase);
  }
  // 4. Files replaced whole by a decision.
  if (policy.classification == "binary" || policy.classification == "generated_artifact" || policy.sourceOfTruth ||
      (policy.classification == "lockfile" && policy.resolver == "manual")) {
    return writeReplaceDecisionWinner();
  }
  // 5. Manual resolution.
  if (policy.resolver == "manual") return refuse(Refusal::kManual, policy.pattern);
  // 6. Managed structured files.
  if (managed) {
    REREV_ASSIGN_OR_RETURN(auto outcome, resolveStructuredSyncMerge());
    using Kind = StructuredOutcome::Kind;
    if (outcome.kind == Kind::kConflict) return refuse(outcome.refusal, outcome.detail);
    if (outcome.kind == Kind::kMerged) {
      road_ = Road::kDocument;
      settled_ = std::move(outcome.settled);
      return finish(outcome.text);
    }
    // On to the line merge: held to the format and recorded, or as text, held to nothing.
    road_ = outcome.kind == Kind::kByLines ? Road::kStructuredByLines : Road::kText;
  }
  // 7. Content resolvers; a failure falls through to the line merge, which is held to
  // the same checks as a managed file's: by lines when the tree could not carry a side,
  // as text otherwise.
  if (!managed && resolver_ != nullptr) {
    SettledParts parts;
    auto merged = resolver_->merge(in_.base, in_.ours, in_.theirs, &parts);
    if (merged) {
      settled_ = std::move(parts);
      return finish(*merged);
    }
    if (merged.error().reason == StructuredMergeFailure::kNotReadBack) sayNotReadBack(merged.error().error);
    if (merged.error().reason == kUncarriedContent || merged.error().reason == StructuredMergeFailure::kNotReadBack) {
      road_ = Road::kStructuredByLines;
    }
  }
  // Content that is not text is never merged by lines: both sides stay for git.
  if (looksBinary(in_.base) || looksBinary(in_.ours) || looksBinary(in_.theirs)) return refuse(Refusal::kBinary);
  return std::optional<int>();
}

Result<int> Pipeline::byLines() {
  // 8. Line operations.
  // Ours' error is reported before theirs'.
  startDiffs_();
  // Split only here: a document merged whole never needs its sides' lines, which for a
  // large one cost a string per line.
  baseLines_ = codecs::splitLines(in_.base);
  oursLines_ = codecs::splitLines(in_.ours);
  theirsLines_ = codecs::splitLines(in_.theirs);
  RunResult oursPrinted, theirsPrinted;
  auto oursRun = group_->wait(*oursDiff_, &oursPrinted);
  REREV_ASSIGN_OR_RETURN(auto oursOps, diffOpsFromRun(oursRun, oursPrinted));
  auto theirsRun = group_->wait(*theirsDiff_, &theirsPrinted);
  REREV_ASSIGN_OR_RETURN(auto theirsOps, diffOpsFromRun(theirsRun, theirsPrinted));
  // git read the sides by name, after or while this run read them: a side replaced in
  // between (by a link, whose text git diffs, or by other content) gives a diff of
  // something else. Such a side is diffed again from what was read.
  if (!opsReproduce(baseLines_, oursOps, oursLines_)) {
    REREV_ASSIGN_OR_RETURN(oursOps, getDiffOpsFromLines(baseLines_, oursLines_));
  }
  if (!opsReproduce(baseLines_, theirsOps, theirsLines_)) {
    REREV_ASSIGN_OR_RETURN(theirsOps, getDiffOpsFromLines(baseLines_, theirsLines_));
  }
  // Known to leaveToGitsMerge only while this merge by lines, whose local they are, runs.
  theirsOps_ = &theirsOps;
  const struct Forget {
    const std::vector<MergeOp>*& ops;
    ~Forget() { ops = nullptr; }
  } forget{theirsOps_};
  // A diff without hunks between files that differ is one git treats as binary.
  if ((oursOps.empty() && in_.ours != in_.base) || (theirsOps.empty() && in_.theirs != in_.base)) {
    return refuse(Refusal::kBinaryDiff);
  }
  // The context keeps the base lines for the rest of the merge: a copy would cost a
  // string per line of a large file.
  MergeOpsContext opsContext{ctx_.filePath, policy_, "", {}, oursOps, std::move(baseLines_)};
  Lines& base = opsContext.baseLines;
  std::string winnerWhy;
  opsContext.resolveWinner = [&] {
    auto winner = autoAdoptWinner(ctx_.workspaceRoot, ctx_.filePath, ctx_.theirsBranch, git_.run);
    winnerWhy = winner.why;
    return winner.side;
  };
  // The registry alone: a structured file that reaches the line merge is merged as any
  // text file is, so its overlaps go to the learned patterns and git's merge.
  auto coverage = [&] {
    return isZenkableFileRegistered(store_, ZenkableScope{ctx_.workspaceRoot, "", ""}, ctx_.filePath);
  };
  auto united = mergeOps(oursOps, theirsOps, opsContext, coverage);
  // A settled part's other side: the one op of the kept side's there swapped for the one
  // op of the other side's.
  const OtherwiseText otherwise = [&](const SettledPart& part) -> std::optional<std::string> {
    auto spans = [](const MergeOp& op, int64_t first, int64_t last) {
      int64_t end = op.kind == "insert" ? op.start : op.start + op.oldCount - 1;
      return !(end < first || last < op.start);
    };
    for (const MergedOps::Settled& s : united.settled) {
      if (std::to_string(s.first) + "-" + std::to_string(s.last) != part.place || s.kept != part.kept) continue;
      const std::vector<MergeOp>& others = s.kept == "ours" ? theirsOps : oursOps;
      std::vector<size_t> kept;
      for (size_t i = 0; i < united.ops.size(); ++i) {
        if (spans(united.ops[i], s.first, s.last)) kept.push_back(i);
      }
      std::vector<const MergeOp*> dropped;
      for (const MergeOp& op : others) {
        if (spans(op, s.first, s.last)) dropped.push_back(&op);
      }
      if (kept.size() != 1 || dropped.size() != 1) return std::nullopt;
      std::vector<MergeOp> ops = united.ops;
      ops[kept.front()] = *dropped.front();
      return joinLines(applyOpsToBase(base, ops));
    }
    return std::nullopt;
  };
  if (united.conflictReason.empty()) {
    for (const auto& s : united.settled) {
      settled_.push_back(SettledPart{SettledPart::Unit::kLines, std::to_string(s.first) + "-" + std::to_string(s.last),
                                     s.kept, winnerWhy});
    }
    std::string merged = joinLines(applyOpsToBase(base, united.ops));
    // A structured format merged as text: the document it reads as must hold both
    // sides' additions where they made them.
    if (road_ == Road::kText) {
      if (auto why =
              joinedInsertsMisplaced(policy_.resolver, oursOps, theirsOps, in_.base, in_.ours, in_.theirs, merged);
          !why.empty()) {
        return leaveToGitsMerge(why);
      }
    }
    return finish(merged, true, otherwise);
  }
  // 9. Learned patterns.
  const Context untimed = Context::background();  // git waits on the driver; no call here
  if (auto learned = tryLearnedPatternMerge(untimed, ctx_.workspaceRoot, ctx_.filePath, base, united.conflictReason,
                                            oursLines_, theirsLines_, oursOps, theirsOps, git_.run)) {
    settled_ = std::move(learned->settled);
    return finish(joinLines(learned->lines), true, otherwise);
  }
  // 10. The text fallback.
  auto text = mergeTextFallback(ctx_.workspaceRoot, base, oursLines_, theirsLines_, git_.run, labels());
  if (text.localFirst) settled_ = localFirstParts(theirsOps);
  // git's clean merge of a structured file merged by lines is held to what the file
  // handed to git's merge is held to.
  if (!text.conflict && !text.localFirst && road_ == Road::kStructuredByLines) {
    if (auto fault = gitsCleanFault(text.text); !fault.empty()) {
      REREV_RETURN_IF_ERROR(leave(std::move(text.text)));
      say(gitsCleanMergeFaultLine(fileName(), fault));
      return kMergeConflict;
    }
  }
  if (!text.conflict) return finish(text.text, false, otherwise);
  REREV_RETURN_IF_ERROR(leave(applyRules(text.text, otherwise)));
  say(composedLine(fileName(), text.failure, text.oursFirst));
  scheduleResolutionLearning(std::move(base), std::move(oursLines_), std::move(theirsLines_), united.conflictReason);
  return kMergeConflict;
}

}  // namespace

std::vector<std::string> topLevelDirectories(std::string_view p) {
  std::vector<std::string> dirs;
  auto add = [&](std::string dir) {
    // Asking twice in one directory gives the same answer.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  std::string gitDir = trimSpace(envValue("GIT_DIR"));
  if (!gitDir.empty()) {
    std::string abs = absolutePath(gitDir);
    if (!abs.empty() && isDirectory(abs)) {
      if (path::base(abs) == ".git" && path::dir(abs) != abs) add(path::dir(abs));
      add(abs);
    }
  }
  if (!p.empty()) {
    std::string abs = absolutePath(p);
    if (!abs.empty()) {
      auto info = fs::stat(abs);
      if (info) {
        std::string start = info->isDir() ? abs : path::dir(abs);
        for (std::string dir = start;;) {
          if (fs::lstat(path::join({dir, ".git"}))) {
            add(dir);
            break;
          }
          std::string parent = path::dir(dir);
          if (parent == dir) break;
          dir = parent;
        }
        add(start);
      }
    }
  }
  std::string cwd = currentDirectory();
  if (!cwd.empty()) add(cwd);
  add("");
  return dirs;
}

Result<std::string> gitTopLevel(std::string_view p, const git::GitRunner& git) {
  Result<std::string> top = fail("no directory to ask");
  for (const std::string& dir : topLevelDirectories(p)) {
    top = topLevelFromRun(git(Context::background(), topLevelCommand(dir), nullptr));  // a command-line mode: no call
    if (top) return top;
  }
  return top;
}

MergeContext inferMergeContext(std::string_view oursPath, std::string_view filePath) {
  return inferMergeContext(oursPath, filePath, [&] { return gitTopLevel(oursPath); });
}

MergeContext inferMergeContext(std::string_view oursPath, std::string_view filePath,
                               const std::function<Result<std::string>()>& topLevel) {
  MergeContext ctx;
  ctx.filePath = normalizeZenkPath(filePath);
  ctx.theirsBranch = envValue("ZENK_THEIRS_BRANCH");
  std::string root = trimSpace(envValue("ZENK_MERGE_WORKSPACE_ROOT"));
  if (root.empty()) {
    auto top = topLevel();
    if (!top) return ctx;
    root = *top;
  }
  ctx.workspaceRoot = root;
  if (ctx.filePath.empty()) {
    // The ours path as given: a relative one (git's own ".merge_file_XXXXXX" in the top
    // level) does not lead from the root, and a temporary name is not the file's.
    auto rel = path::rel(root, oursPath);
    if (rel && !rel->starts_with("..")) ctx.filePath = normalizeZenkPath(*rel);
  }
  return ctx;
}

Result<int> mergeFiles(PathPolicies& policies, const std::string& basePath, const std::string& oursPath,
                       const std::string& theirsPath, const std::string& outputPath, std::string_view filePath,
                       const DriverGit& git, int markerSize) {
  // The output named as the ours side is git's "%A" all the same.
  auto output = outputPath.empty() || outputPath == oursPath ? MergeOutput::oursSide(oursPath)
                                                             : MergeOutput::userFile(outputPath);
  if (!output) return std::unexpected(output.error());
  Pipeline pipeline(policies, std::move(*output), git, markerSize);
  auto code = pipeline.run(basePath, oursPath, theirsPath, filePath);
  // The run's own failure is the one to report.
  Status replaced = pipeline.replaceIrregularOutput(!code);
  if (code && !replaced) return std::unexpected(replaced.error());
  return code;
}

int runMergeDriverCli(const std::string& basePath, const std::string& oursPath, const std::string& theirsPath,
                      const std::string& outputPath, std::string_view filePath, int markerSize) {
  PathPolicies policies;
  auto code = mergeFiles(policies, basePath, oursPath, theirsPath, outputPath, filePath, {}, markerSize);
  if (!code) {
    std::string line = errorLine(code.error().text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kMergeError;
  }
  return *code;
}

}  // namespace rerev::merge
