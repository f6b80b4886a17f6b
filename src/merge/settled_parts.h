#pragma once
// What a merge settled by its own rules where both sides changed one part of a file (a
// replace of the same lines, an overlap that auto-adopt covers, a value or list elements
// both sides changed, a local-first merge): the part, the side kept and why. git records
// such a merge as clean, so the merge driver says each on standard error, where git shows
// it during the merge, and nobody has to guess whose change was dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rerev::merge {

struct SettledPart {
  enum class Unit : uint8_t { kLines, kKey };
  Unit unit = Unit::kLines;
  // kLines: "2-3", base lines; kKey: a path into the document (documentPath), "" for the
  // whole document.
  std::string place;
  std::string kept;  // "ours", "theirs", or "base" (a value rule that took the base's value)
  std::string why;   // one of the kWhy texts
  // False when only the side not kept changed the part (a local-first merge keeps ours
  // whole).
  bool bothSides = true;
  // With bothSides false, the side that changed the part when it is not simply the one
  // not kept (a base value kept over theirs' change); "" otherwise.
  std::string changedOn;
};
using SettledParts = std::vector<SettledPart>;

// Why the side was kept.
inline constexpr const char* kWhyMoreRecent = "more recent";
inline constexpr const char* kWhyEquallyRecent = "equally recent";
inline constexpr const char* kWhyByDefault = "by default";
inline constexpr const char* kWhyLocalFirst = "local-first";
inline constexpr const char* kWhyIncoming = "incoming side";
inline constexpr const char* kWhyHigherVersion = "higher version";
inline constexpr const char* kWhyEqualVersion = "equal version";
// The more-recent rule when git knows no commit of the file on one side (a
// ZENK_THEIRS_BRANCH that names no ref, say): the side whose time is known is kept.
inline constexpr const char* kWhyTheirsTimeUnknown = "theirs' commit time unknown";
inline constexpr const char* kWhyOursTimeUnknown = "ours' commit time unknown";

// One step of a path into a document: a key, or the list elements [begin, end) of the
// base.
struct PathStep {
  std::string_view key;
  size_t begin = 0;
  size_t end = 0;
  bool isElements = false;
};

// Keys joined by "." (a key that is not a plain word of letters, digits, '_' and '-' in
// double quotes), elements as "[2]" or "[2-4]": `deps[2]`, `tool."a.b".x`.
std::string documentPath(std::span<const PathStep> path);

// The one line said for the parts settled in `file`, with its newline, e.g.
// "rerev: notes.txt: lines 2-2 changed on both sides; kept theirs (more recent)"; parts
// of one unit, side and reason share a clause, and every place is named. "" for no
// parts.
std::string settledLine(std::string_view file, const SettledParts& parts);

// The line said when a resolved replace decision replaced the file by one side, e.g.
// "rerev: yarn.lock: replaced by theirs (replace decision 5f0c...)".
std::string replacedLine(std::string_view file, std::string_view side, std::string_view decisionId);

// Why the driver left a file to git without conflict markers (exit 1, the ours side
// untouched).
enum class Refusal : uint8_t {
  kFenceBase,          // the merge base is not the canonical content last recorded
  kFencePaused,        // the file's structured sync is paused
  kNoReplaceDecision,  // a never-merged row (detail: its pattern) and no resolved decision
  kManual,             // resolver "manual" (detail: the pattern)
  kTextResolver,       // a structured row with resolver "text" and both sides changed (detail: the pattern)
  kNoResolver,         // a structured row whose resolver merges nothing (detail: the resolver)
  kBinary,             // a side holds a NUL byte
  kBinaryDiff,         // git diffs a side as binary
};

// The one line said for a refusal, with its newline: the file, why, and the way out.
std::string refusalLine(std::string_view file, Refusal why, std::string_view detail = {});

// The line said when a file merged by lines is left to git's merge (`why`), with its
// newline: plain where git conflicts; with `cleanFault` where git's merge is clean but
// no document to write ("does not read back as YAML"); with `failure` where git's merge
// could not run.
std::string leftToGitLine(std::string_view file, std::string_view why, std::string_view cleanFault = {},
                          std::string_view failure = {});

// The line said when git's own clean merge of a file merged by lines is no document to
// write (`fault` as for leftToGitLine), with its newline.
std::string gitsCleanMergeFaultLine(std::string_view file, std::string_view fault);

// The error text of a document merge that stops where one side deleted a value the other
// edited (`conflict`, the merge's own words): the file and the way out around them.
std::string documentConflictText(std::string_view file, std::string_view conflict);

// The line said when a merged document's written text does not read back as itself
// (`why`, the merge's own words) and the file is merged by lines instead, with its newline.
std::string notReadBackLine(std::string_view file, std::string_view why);

// The line an error of the run is said in, with its newline.
std::string errorLine(std::string_view text);

// The line said for a fallback that composed both sides, ours first or theirs first,
// because git's merge could not run (`failure`, its reason), with its newline ("" when
// nothing failed).
std::string composedLine(std::string_view file, std::string_view failure, bool oursFirst);

}  // namespace rerev::merge
