/*
 * Answers questions about diffs, branch tips and baseline text from memory where it can, and from
 * git where it cannot. The timed caches go through readThrough, which looks up under a shared
 * lock, computes unlocked and stores under an exclusive one. Compiled mappers are built from the
 * cached hunks, and cross-branch keys from the cached tips, so one lookup can lead to another.
 * Baseline text has its own path without expiry. Last-sent signatures are not computed from git;
 * they record what was last reported for a file.
 */
#include "tracker/tracker.h"

#include "common/clock.h"
#include "common/propagate.h"
#include "common/text.h"
#include "mapping/diff.h"
#include "mapping/hunk_json.h"

namespace rerev::tracker {
namespace {

// What a cached value holds, as its cache's budget counts it.
size_t valueBytes(const std::string& s) { return s.capacity(); }
size_t valueBytes(const std::shared_ptr<const mapping::CompiledHunkMapper>& m) { return m ? m->memoryBytes() : 0; }
size_t valueBytes(const std::shared_ptr<const mapping::CrossBranchMapper>& m) { return m ? sizeof(*m) + m->memoryBytes() : 0; }
// Counts capacity rather than size, because spare room occupies memory as well.
size_t linesBytes(const std::vector<std::string>& lines) {
  size_t n = lines.capacity() * sizeof(std::string);
  for (const std::string& l : lines) n += l.capacity();
  return n;
}

std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  // Starting from the number of parts leaves room for the separators: "main", "a.cpp" and "/w"
  // reserve 14 characters for the 13 of "main:a.cpp:/w".
  size_t size = parts.size();
  for (std::string_view p : parts) size += p.size();
  key.reserve(size);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back(':');
    key.append(p);
    first = false;
  }
  return key;
}

// Each part prefixed by its length, so no two different triples share a key whatever
// characters the parts hold.
std::string baselineKey(const std::string& baseline, const std::string& filePath, const std::string& workspaceRoot) {
  // For "main", "a.cpp" and "/w" the key is "4:main5:a.cpp2:/w".
  std::string key;
  for (const std::string* part : {&baseline, &filePath, &workspaceRoot}) {
    key.append(formatInt(static_cast<int64_t>(part->size()))).push_back(':');
    key.append(*part);
  }
  return key;
}

// Spaces, tabs, carriage returns and line feeds off both ends.
std::string_view trimGitOutput(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  // Blank or empty input gives an empty view; otherwise the result points into the caller's text
  // and must not outlive it.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

Tracker::Tracker() : Tracker(TrackerOptions{}) {}

// The explorer cache receives clock_, not options.clock, which may already have been moved from;
// clock_ must therefore stay declared before explorerCache_.
Tracker::Tracker(TrackerOptions options)
    : clock_(options.clock ? std::move(options.clock) : systemMillisClock()),
      git_(options.git ? std::move(options.git) : git::systemGitRunner()),
      diffHunkCache_(kDiffHunkCap, kDiffHunkBudgetBytes, &Tracker::weighTimed<HunkSetPtr>),
      compiledMapperCache_(kCompiledMapperCap, kCompiledMapperBudgetBytes, &Tracker::weighTimed<Mapper>),
      crossBranchMapperCache_(kCrossBranchMapperCap, kCrossBranchMapperBudgetBytes, &Tracker::weighTimed<BranchMapper>),
      refTipCache_(kRefTipCap, kRefTipBudgetBytes, &Tracker::weighTimed<std::string>),
      baselineContentCache_(kBaselineContentCap, kBaselineContentBudgetBytes, &Tracker::weighBaseline),
      lastSentRanges_(kLastSentCap, kLastSentBudgetBytes, [](const std::string& s) { return s.capacity(); }),
      explorerCache_(clock_) {
  // Captures this, so the wrapper is tied to this object's address; the deleted copy operations
  // keep that valid.
  countedGit_ = [this](const Context& ctx, const git::GitCommand& cmd, RunResult* partial) {
    // Counted before the run, so failed runs are included. Relaxed order is enough because no
    // other data depends on the counter.
    gitRuns_.fetch_add(1, std::memory_order_relaxed);
    return git_(ctx, cmd, partial);
  };
}

Tracker::~Tracker() = default;

template <class V>
size_t Tracker::weighTimed(const Timed<V>& t) {
  // HunkSet is private to Tracker, so the free valueBytes overloads cannot name it and it is
  // weighed here.
  if constexpr (std::is_same_v<V, HunkSetPtr>) {
    return t.value ? sizeof(HunkSet) + t.value->hunks.capacity() * sizeof(mapping::DiffHunk) + t.value->json.capacity() : 0;
  } else {
    return valueBytes(t.value);
  }
}

size_t Tracker::weighBaseline(const BaselineEntry& e) {
  return e.filePath.capacity() + (e.lines ? linesBytes(*e.lines) : 0);
}

template <class V, class Compute>
auto Tracker::readThrough(TimedMap<V> Tracker::*cache, const std::string& key, Compute&& compute)
    -> decltype(compute()) {
  // Read before computing, so the time spent in git uses up part of the lifetime: a value that
  // took 1500 ms to compute is served for only 500 ms more.
  const int64_t now = clock_();
  {
    ReaderLock lock(mu_);
    const Timed<V>* hit = (this->*cache).find(key);
    // The comparison is strict: an entry stamped 1000 still answers at 2999 and is recomputed at
    // 3000. The value is copied out while the lock is held, since a later insert may delete the
    // entry.
    if (hit != nullptr && now - hit->at < cacheTTL_) return hit->value;
  }
  auto value = compute();
  // Errors leave without being stored, so the next call tries again.
  if (!value) return value;
  WriterLock lock(mu_);
  (this->*cache).put(key, Timed<V>{*value, now});
  return value;
}

Result<Tracker::HunkSetPtr> Tracker::hunkSet(const Context& ctx, const std::string& baseline,
                                             const std::string& filePath, const std::string& workspaceRoot) {
  return readThrough(&Tracker::diffHunkCache_, joinKey({baseline, filePath, workspaceRoot}),
                     [&]() -> Result<HunkSetPtr> {
                       auto hunks = rerev::mapping::getDiffHunks(ctx, baseline, filePath, workspaceRoot, countedGit_);
                       if (!hunks) return fail(hunks.error());
                       auto set = std::make_shared<HunkSet>();
                       set->hunks = std::move(*hunks);
                       // Encoded once here: a cached answer is then served without writing it again.
                       set->json = encodeHunkList(set->hunks);
                       return HunkSetPtr(std::move(set));
                     });
}

Result<Tracker::Hunks> Tracker::getDiffHunks(const Context& ctx, const std::string& baseline,
                                             const std::string& filePath, const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto set, hunkSet(ctx, baseline, filePath, workspaceRoot));
  // The pointer aims at the hunks but owns the whole set, so the list stays valid after the cache
  // entry is gone.
  return Hunks(set, &(set)->hunks);  // shares the entry's ownership
}

Result<std::shared_ptr<const std::string>> Tracker::getDiffHunksJson(const Context& ctx, const std::string& baseline,
                                                                     const std::string& filePath,
                                                                     const std::string& workspaceRoot) {
  REREV_ASSIGN_OR_RETURN(auto set, hunkSet(ctx, baseline, filePath, workspaceRoot));
  // Same sharing as in getDiffHunks: holding the text also keeps the hunks in memory.
  return std::shared_ptr<const std::string>(set, &(set)->json);
}

Result<Tracker::Mapper> Tracker::getCompiledMapper(const Context& ctx, const std::string& baseline,
                                                   const std::string& filePath, const std::string& workspaceRoot) {
  return readThrough(&Tracker::compiledMapperCache_, joinKey({baseline, filePath, workspaceRoot}),
                     [&]() -> Result<Mapper> {
                       // This nested lookup takes mu_ itself, which works only because readThrough
                       // has released it before computing. The hunks may come from the cache:
                       // taken at 0 and compiled at 1900, they serve through the mapper until just
                       // before 3900.
                       auto hunks = getDiffHunks(ctx, baseline, filePath, workspaceRoot);
                       if (!hunks) return fail(hunks.error());
                       return std::make_shared<const mapping::CompiledHunkMapper>(**hunks);
                     });
}

Result<Tracker::Lines> Tracker::getBaselineContent(const Context& ctx, const std::string& baseline,
                                                   const std::string& filePath, const std::string& workspaceRoot) {
  const std::string key = baselineKey(baseline, filePath, workspaceRoot);
  {
    ReaderLock lock(mu_);
    // No age is checked: an entry answers until clearFile, clearAll or an insert past the limits
    // removes it.
    if (const BaselineEntry* hit = baselineContentCache_.find(key)) return hit->lines;
  }
  auto lines = rerev::mapping::getBaselineContent(ctx, baseline, filePath, workspaceRoot, countedGit_);
  if (!lines) return fail(lines.error());
  Lines shared = std::make_shared<const std::vector<std::string>>(std::move(*lines));
  WriterLock lock(mu_);
  // The path is stored beside the lines so that clearFile can compare it whole instead of taking
  // the key apart.
  baselineContentCache_.put(key, BaselineEntry{filePath, shared});
  return shared;
}

std::string Tracker::getRefTip(const Context& ctx, const std::string& workspaceRoot, const std::string& ref) {
  if (workspaceRoot.empty() || ref.empty()) return ref;
  auto tip = readThrough(&Tracker::refTipCache_, joinKey({workspaceRoot, ref}), [&]() -> Result<std::string> {
    // An option-like ref is returned as its own tip without reaching git, and that answer is
    // cached like a resolved one.
    if (git::looksLikeOption(ref)) return ref;
    auto run = countedGit_(ctx, {workspaceRoot, {"rev-parse", ref}}, nullptr);
    // A run the call's end cut short says nothing about the ref: not kept.
    if (!run) return ctx.check() ? Result<std::string>(ref) : fail(run.error());
    std::string_view trimmed = trimGitOutput(run->out);
    return trimmed.empty() ? ref : std::string(trimmed);
  });
  // Errors end here: the caller gets the ref back and cannot tell it from an unresolved one.
  return tip ? *tip : ref;
}

Result<Tracker::BranchMapper> Tracker::getCrossBranchMapper(const Context& ctx, const std::string& workspaceRoot,
                                                            const std::string& branchA, const std::string& branchB,
                                                            const std::string& filePath) {
  // Both tips are resolved before the key is built. They may be cached themselves, so a moved
  // branch changes the key only once its old tip has expired.
  const std::string tipA = getRefTip(ctx, workspaceRoot, branchA);
  const std::string tipB = getRefTip(ctx, workspaceRoot, branchB);
  return readThrough(&Tracker::crossBranchMapperCache_,
                     joinKey({branchA, tipA, branchB, tipB, filePath, workspaceRoot}), [&]() -> Result<BranchMapper> {
                       auto mapper =
                           mapping::newCrossBranchMapper(ctx, workspaceRoot, branchA, branchB, filePath, countedGit_);
                       if (!mapper) return fail(mapper.error());
                       return std::make_shared<const mapping::CrossBranchMapper>(std::move(*mapper));
                     });
}

bool Tracker::clearFile(const std::string& filePath) {
  WriterLock lock(mu_);
  // Only this erase decides the return value; dropping baselines alone still gives false.
  bool existed = lastSentRanges_.erase(filePath);
  baselineContentCache_.eraseIf([&](const std::string&, const BaselineEntry& e) { return e.filePath == filePath; });
  return existed;
}

void Tracker::clearDiffCacheForFile(const std::string& filePath) {
  WriterLock lock(mu_);
  // Matching by substring can drop too much, as "a.cpp" also hits "lib/a.cpp", but that costs only
  // a recomputation. Ref tips and baseline text are left in place.
  auto holds = [&](const std::string& key, const auto&) { return key.find(filePath) != std::string::npos; };
  diffHunkCache_.eraseIf(holds);
  compiledMapperCache_.eraseIf(holds);
  crossBranchMapperCache_.eraseIf(holds);
}

void Tracker::clearAll() {
  {
    WriterLock lock(mu_);
    diffHunkCache_.clear();
    compiledMapperCache_.clear();
    crossBranchMapperCache_.clear();
    refTipCache_.clear();
    baselineContentCache_.clear();
    lastSentRanges_.clear();
  }
  // Cleared after the block has released mu_, because the explorer cache takes its own lock.
  explorerCache_.clear();
}

std::string Tracker::rangesToKey(const std::vector<LineRange>& ranges, const std::vector<std::string>& signatures) {
  if (!signatures.empty() && !signatures.front().empty()) return "signature:" + signatures.front();
  // Ranges 3-7 and 10-12 give [{"start":3,"end":7},{"start":10,"end":12}]. Order counts: the same
  // ranges listed the other way round make a different key.
  std::string key = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) key.push_back(',');
    key.append("{\"start\":").append(formatInt(ranges[i].start));
    key.append(",\"end\":").append(formatInt(ranges[i].end)).push_back('}');
  }
  key.push_back(']');
  return key;
}

bool Tracker::hasChangedWithRanges(const std::string& filePath, const std::vector<LineRange>& ranges,
                                   const std::vector<std::string>& signatures) {
  std::string key = rangesToKey(ranges, signatures);
  // Exclusive from the start, because comparing and storing must be one step: of two threads
  // bringing the same new ranges, only one gets true.
  WriterLock lock(mu_);
  // A file with no stored signature counts as changed, even when its ranges are empty.
  if (const std::string* last = lastSentRanges_.find(filePath); last != nullptr && *last == key) return false;
  lastSentRanges_.put(filePath, std::move(key));
  return true;
}

void Tracker::noteSent(const std::string& filePath, const std::vector<LineRange>& ranges,
                       const std::vector<std::string>& signatures) {
  std::string key = rangesToKey(ranges, signatures);
  WriterLock lock(mu_);
  // Stores without comparing, so a following hasChangedWithRanges with the same signature returns
  // false.
  lastSentRanges_.put(filePath, std::move(key));
}

Tracker::CacheSizes Tracker::cacheSizes() const {
  // One lock over all six reads gives counts from the same moment. Expired entries are included,
  // since expiry alone removes nothing.
  ReaderLock lock(mu_);
  return CacheSizes{diffHunkCache_.size(), compiledMapperCache_.size(), crossBranchMapperCache_.size(),
                    refTipCache_.size(),   baselineContentCache_.size(), lastSentRanges_.size()};
}

Tracker::CacheSizes Tracker::cacheBytes() const {
  // These are the totals the byte budgets are held against, as estimated by the weighing functions
  // given to the constructor.
  ReaderLock lock(mu_);
  return CacheSizes{diffHunkCache_.bytes(), compiledMapperCache_.bytes(), crossBranchMapperCache_.bytes(),
                    refTipCache_.bytes(),   baselineContentCache_.bytes(), lastSentRanges_.bytes()};
}


}  // namespace rerev::tracker
