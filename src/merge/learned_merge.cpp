/*
 * Settles a merge conflict with a pattern recorded from earlier merges. `tryLearnedPatternMerge`
 * reads the pattern store, discards it if it came with the repository, looks for a pattern that
 * fits the conflict and is proven enough, and applies its strategy to the two sides. It then works
 * out which changes the result left out, so that they can be told to the user. No value at any of
 * these steps means that no learned merge applies and the caller has to settle the conflict
 * otherwise.
 */
#include "merge/learned_merge.h"

#include <algorithm>
#include <set>

#include "common/context.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "git/repository_origin.h"

namespace rerev::merge {
namespace {

// Keeps the lines of ours in order, then adds the lines of theirs not seen yet. Lines are compared
// trimmed and the first spelling stays, so ours decides the indentation; repeats within one side
// collapse too. Blank lines survive from ours only: {"a", "", "b"} and {"b", "", "c"} give {"a",
// "", "b", "c"}.
Lines unionOf(const Lines& ours, const Lines& theirs) {
  Lines out;
  std::set<std::string> seen;
  for (const auto& l : ours) {
    std::string key = trimSpace(l);
    if (key.empty()) {
      out.push_back(l);
      continue;
    }
    if (!seen.insert(key).second) continue;
    out.push_back(l);
  }
  for (const auto& l : theirs) {
    std::string key = trimSpace(l);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(l);
  }
  return out;
}

// Sorts the union while keeping brackets around it. For ours {"(", "b", ")"} and theirs {"(", "a",
// ")"} the union is "(", "b", ")", "a"; the opener goes to `leading`, the closer is taken out of
// the middle, and the result is "(", "a", "b", ")".
Lines interleaveOf(const Lines& ours, const Lines& theirs) {
  Lines all = unionOf(ours, theirs);
  Lines leading, body, closing;
  size_t i = 0;
  // Only the unbroken run of blanks and openers at the top is held in place. The next loop goes on
  // from the same `i`, so a later opener is sorted with the body.
  for (; i < all.size(); ++i) {
    std::string t = trimSpace(all[i]);
    if (!(t.empty() || t == "(" || t == "{" || t == "[")) break;
    leading.push_back(all[i]);
  }
  for (; i < all.size(); ++i) {
    std::string t = trimSpace(all[i]);
    if (t == ")" || t == "}" || t == "]") {
      closing.push_back(all[i]);
    } else {
      body.push_back(all[i]);
    }
  }
  sortSliceByKey(body);
  Lines out = leading;
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), closing.begin(), closing.end());
  return out;
}

// Reduces lines to what a reformat leaves alone: indentation, blank lines, quote style, letter
// case and line order do not count. The lines "import 'B'" and `import "b"` come out the same.
std::string normalizeForComparison(const Lines& lines) {
  std::vector<std::string> parts;
  for (const auto& l : lines) {
    std::string t = replaceAll(trimSpace(l), "'", "\"");
    if (isBlank(t)) continue;
    parts.push_back(toLower(t));
  }
  std::sort(parts.begin(), parts.end());
  return join(parts, "\n");
}

bool isReformatOnly(const Lines& a, const Lines& b) {
  // An empty side is no reformat, not even of another empty one; otherwise a side that deleted
  // everything could be taken for one.
  if (a.empty() || b.empty()) return false;
  return normalizeForComparison(a) == normalizeForComparison(b);
}

// Ranges count from 0 and exclude their end: with 5 lines, {3, 9} is clamped to {3, 5} and picks
// the last two. No ranges at all means the whole side, and overlapping ranges pick a line more
// than once.
Lines select(const Lines& side, const std::vector<LineRange>& ranges) {
  if (ranges.empty()) return side;
  Lines out;
  int64_t n = static_cast<int64_t>(side.size());
  for (const auto& r : ranges) {
    int64_t start = std::max<int64_t>(r.start, 0);
    int64_t end = std::min<int64_t>(r.end, n);
    // A range that is empty or inverted after clamping selects nothing.
    for (int64_t i = start; i < end; ++i) out.push_back(side[static_cast<size_t>(i)]);
  }
  return out;
}

// Letters, digits and "_". Beyond ASCII every printable rune that is not a space or
// common punctuation of the Latin-1 block counts as a letter.
bool wordRune(char32_t r) {
  if (r < 0x80) return r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Of the Latin-1 signs below 0xC0 only the ordinal indicators, the micro sign, the superscript
  // digits and the fractions pass. The next line leaves out the multiplication and division signs,
  // which sit among the letters.
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA || r == 0xB2 || r == 0xB3 || r == 0xB9 || (r >= 0xBC && r <= 0xBE);
  return r != 0xD7 && r != 0xF7 && unicode::isPrint(r) && !unicode::isSpace(r);
}

// Matches a single name as it stands in a multi-line import list: "foo," passes, while "," alone,
// "a.b," and "foo bar," do not. The text is decoded rune by rune, so names beyond ASCII work.
bool isIdentifierWithTrailingComma(std::string_view line) {
  std::string t = trimSpace(line);
  if (t.size() <= 1 || t.back() != ',') return false;
  std::string head = trimSpace(std::string_view(t).substr(0, t.size() - 1));
  if (head.empty()) return false;
  for (size_t i = 0; i < head.size();) {
    size_t w = 0;
    char32_t r = utf8::decode(head, i, w);
    if (!wordRune(r)) return false;
    i += w;
  }
  return true;
}

// Expects a trimmed line. A line that is just a quoted string counts, as in a Go import block, but
// an empty pair of quotes does not.
bool isImportLine(const std::string& t) {
  if (t.starts_with("from ") || t.starts_with("import ")) return true;
  if (t.size() > 2 && t.front() == '"' && t.back() == '"') return true;
  if (t.find("require(") != std::string::npos) return true;
  return isIdentifierWithTrailingComma(t);
}

constexpr std::string_view kPatternStoreRelative = ".zenk/merge-patterns.json";

// The base lines an op changes, [first, last]; an insert has the line it follows (the
// first line for one before it) as both.
std::pair<int64_t, int64_t> baseSpan(const MergeOp& op) {
  // Base lines count from 1. A replacement at 4 with 3 old lines spans {4, 6}; an insert at 0
  // becomes {1, 1}.
  int64_t first = std::max<int64_t>(op.start, 1);
  if (op.kind == "insert") return {first, first};
  return {first, std::max(first, op.start + op.oldCount - 1)};
}

// The changes of `dropped` that the result does not carry, as parts that kept the other
// side (`kept`): every op the other side did not make as well, or, given the lines the
// result holds (trimmed), the ops with an added line that is not among them. Ranges that
// meet are told as one; a part is changed on both sides where the other side changed
// base lines it touches too.
SettledParts partsLeftOut(const std::vector<MergeOp>& dropped, const std::vector<MergeOp>& other, const char* kept,
                          const std::set<std::string>* resultLines) {
  struct Span {
    int64_t first, last;
    bool both;
  };
  std::vector<Span> spans;
  for (const MergeOp& op : dropped) {
    // A change both sides made identically is in the result whichever side was taken, so nothing
    // was lost.
    if (std::find(other.begin(), other.end(), op) != other.end()) continue;
    if (resultLines != nullptr) {
      // Blank added lines do not make a change count as missing. An op without added lines is
      // passed over in this mode.
      bool missing = std::any_of(op.addLines.begin(), op.addLines.end(), [&](const std::string& l) {
        std::string key = trimSpace(l);
        return !key.empty() && !resultLines->contains(key);
      });
      if (!missing) continue;
    }
    auto [first, last] = baseSpan(op);
    bool both = std::any_of(other.begin(), other.end(), [&](const MergeOp& o) {
      auto [ofirst, olast] = baseSpan(o);
      // Both ends belong to a span, so {4, 6} and {6, 8} touch while {4, 6} and {7, 8} do not.
      return ofirst <= last && first <= olast;
    });
    spans.push_back(Span{first, last, both});
  }
  // The grouping below looks only at the next span, so it needs them ordered by first line.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  SettledParts out;
  for (size_t i = 0; i < spans.size();) {
    Span group = spans[i];
    // Adjacent spans join as well: 4-6 and 7-9 become "4-9", and a span starting at 11 opens a new
    // part. The maximum is needed because a span inside the group may end earlier than the group
    // does.
    for (++i; i < spans.size() && spans[i].first <= group.last + 1; ++i) {
      group.last = std::max(group.last, spans[i].last);
      group.both = group.both || spans[i].both;
    }
    out.push_back(SettledPart{SettledPart::Unit::kLines, std::to_string(group.first) + "-" + std::to_string(group.last),
                              kept, kWhyLearnedPattern, group.both});
  }
  return out;
}

}  // namespace

// Dropping the trailing comma gives the last item of a list, often written without one, the same
// key as the others: "  Foo, " becomes "foo". Blank lines, lone parentheses and comment lines get
// an empty key.
std::string sortKeyForLine(std::string_view line) {
  std::string t = trimSpace(line);
  if (t.empty() || t == "(" || t == ")" || t.starts_with("#") || t.starts_with("//")) return "";
  while (!t.empty() && (t.back() == ',' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return toLower(t);
}

// An insertion sort that moves each key along with its line, so keys are computed once. The strict
// comparison leaves lines with equal keys in their order. Empty keys sort first: {"b", "# x", "a"}
// becomes {"# x", "a", "b"}. The cost grows with the square of the line count.
void sortSliceByKey(Lines& lines) {
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (const auto& l : lines) keys.push_back(sortKeyForLine(l));
  for (size_t i = 1; i < lines.size(); ++i) {
    for (size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) {
      std::swap(keys[j], keys[j - 1]);
      std::swap(lines[j], lines[j - 1]);
    }
  }
}

Lines deduplicateLines(const Lines& lines) {
  Lines out;
  std::set<std::string> seen;
  for (const auto& l : lines) {
    std::string t = trimSpace(l);
    // Blank lines are all kept, since they pass before the set is asked.
    if (t.empty() || seen.insert(t).second) out.push_back(l);
  }
  return out;
}

// Judges by neighbours that are out of order among the lines with a key; fewer than two such lines
// show no order.
bool looksLikeSortedBlock(const Lines& lines) {
  std::vector<std::string> keys;
  for (const auto& l : lines) {
    std::string k = sortKeyForLine(l);
    if (!k.empty()) keys.push_back(std::move(k));
  }
  if (keys.size() < 2) return false;
  size_t descents = 0;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] < keys[i - 1]) ++descents;
  }
  // Two keys must be in order, 3 to 7 may have one descent, and from 8 on about 15 percent plus
  // one: 8 keys allow 2, 20 keys allow 4.
  size_t allowance = keys.size() == 2 ? 0 : keys.size() < 8 ? 1 : 15 * keys.size() / 100 + 1;
  return descents <= allowance;
}

bool looksLikeImportBlock(const Lines& lines) {
  size_t considered = 0, imports = 0;
  for (const auto& l : lines) {
    std::string t = trimSpace(l);
    if (t.empty() || t == "(" || t == ")") continue;
    ++considered;
    if (isImportLine(t)) ++imports;
  }
  // Half is enough, so 2 import lines out of 4 qualify; a block of blanks and parentheses alone
  // does not.
  return considered > 0 && imports * 2 >= considered;
}

// Looks first for a pattern of the same extension and conflict shape, with at least 3 successes.
// The second pass goes by extension and op kinds, and in return asks for the same surroundings,
// higher confidence and at least 6 successes. Within a pass the first match in store order wins.
// The result points into `patterns` and is valid only as long as that vector.
const LearnedMergePattern* findMatchingPattern(const std::vector<LearnedMergePattern>& patterns,
                                               std::string_view extension, std::string_view conflictShape,
                                               bool sortedContext, std::string_view opKinds, bool importBlock) {
  std::string key = computePatternHash({std::string(extension), std::string(conflictShape)});
  for (const auto& p : patterns) {
    if (p.patternHash == key && p.opKinds == opKinds && p.confidence >= 0.8 && p.successCount > 2) return &p;
  }
  key = computePatternHash({std::string(extension), std::string(opKinds)});
  for (const auto& p : patterns) {
    if (p.patternHash == key && p.sortedContext == sortedContext && p.importBlock == importBlock &&
        p.confidence >= 0.9 && p.successCount > 5) {
      return &p;
    }
  }
  return nullptr;
}

// No value means the strategy is unknown or a custom one lacks its template. The base is used by
// the reformat strategy alone, to tell which side made a real change.
std::optional<Lines> applyLearnedPattern(const LearnedMergePattern& pattern, const Lines& base, const Lines& ours,
                                         const Lines& theirs) {
  const std::string& s = pattern.strategy;
  if (s == kStrategyUnion) return unionOf(ours, theirs);
  if (s == kStrategyInterleave) return interleaveOf(ours, theirs);
  if (s == kStrategyReformat) {
    // The side that only reformatted gives way to the other one. If neither did, both hold real
    // changes and the union keeps their lines.
    if (isReformatOnly(base, ours)) return theirs;
    if (!isReformatOnly(base, theirs)) return unionOf(ours, theirs);
    return ours;
  }
  if (s == kStrategyCustom) {
    if (!pattern.resolutionTemplate) return std::nullopt;
    const auto& t = *pattern.resolutionTemplate;
    Lines out = select(ours, t.preserveOursLines);
    Lines second = select(theirs, t.preserveTheirsLines);
    out.insert(out.end(), second.begin(), second.end());
    // Ours was put in first, so a line present on both sides keeps the spelling of ours. Sorting
    // comes last and orders what is left.
    if (t.deduplicateLines) out = deduplicateLines(out);
    if (t.sortResult) sortSliceByKey(out);
    return out;
  }
  if (s == kStrategyOursWins) return ours;
  if (s == kStrategyTheirsWins) return theirs;
  return std::nullopt;
}

MergePatternStore readOwnMergePatternStore(const Context& ctx, const std::string& workspaceRoot,
                                           const git::GitRunner& git) {
  auto store = readMergePatternStore(workspaceRoot);
  // git is asked only about a store that could decide something.
  if (store.patterns.empty()) return store;
  auto why = git::cameWithRepository(ctx, workspaceRoot, kPatternStoreRelative, git);
  // No reason from git means the store is the user's own. Otherwise its patterns are ignored for
  // this call, with a warning, and the file itself is not touched.
  if (!why) return store;
  log::warn("zenk merge patterns file ignored: it came with the repository, not from your merges",
            {{"file", mergePatternStorePath(workspaceRoot)}, {"why", *why}});
  return MergePatternStore{};
}

std::optional<LearnedMerge> tryLearnedPatternMerge(const Context& ctx, const std::string& workspaceRoot, std::string_view filePath,
                                                   const Lines& base, std::string_view conflictReason,
                                                   const Lines& ours, const Lines& theirs,
                                                   const std::vector<MergeOp>& oursOps,
                                                   const std::vector<MergeOp>& theirsOps, const git::GitRunner& git) {
  if (workspaceRoot.empty()) return std::nullopt;
  auto store = readOwnMergePatternStore(ctx, workspaceRoot, git);
  if (store.patterns.empty()) return std::nullopt;
  // `p` points into `store.patterns`, so `store` has to live until the strategy has been read for
  // the last time below.
  const LearnedMergePattern* p =
      findMatchingPattern(store.patterns, patternFileExtension(filePath), conflictReason, looksLikeSortedBlock(base),
                          conflictReason, looksLikeImportBlock(base));
  if (p == nullptr) return std::nullopt;
  auto lines = applyLearnedPattern(*p, base, ours, theirs);
  if (!lines) return std::nullopt;
  LearnedMerge out{std::move(*lines), {}};
  const std::string& s = p->strategy;
  // Which side's changes the result leaves out: a strategy that takes one side whole
  // drops every change of the other that it did not make as well; a template drops the
  // changes whose added lines are not in what it kept. A union keeps both sides' lines.
  auto whole = [&](const Lines& side) { return out.lines == side; };
  if (s == kStrategyOursWins || (s == kStrategyReformat && whole(ours) && !whole(theirs))) {
    out.settled = partsLeftOut(theirsOps, oursOps, "ours", nullptr);
  } else if (s == kStrategyTheirsWins || (s == kStrategyReformat && whole(theirs) && !whole(ours))) {
    out.settled = partsLeftOut(oursOps, theirsOps, "theirs", nullptr);
  } else if (s == kStrategyCustom) {
    std::set<std::string> kept;
    for (const auto& l : out.lines) kept.insert(trimSpace(l));
    // The label names the side that was kept, so missing changes of ours are reported as "theirs"
    // and the other way round. A template can drop lines from either side, hence the two passes.
    out.settled = partsLeftOut(oursOps, theirsOps, "theirs", &kept);
    SettledParts more = partsLeftOut(theirsOps, oursOps, "ours", &kept);
    out.settled.insert(out.settled.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace rerev::merge
