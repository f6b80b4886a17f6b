#pragma once
// The learned-pattern store: `.zenk/merge-patterns.json` in the workspace remembers, for
// a file extension and a conflict shape, which resolution was applied and how often it
// held. Text merges and tree-conflict handling both read it; tree-conflict handling
// records into it. The file is read and rewritten whole on every use; no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/line_range.h"
#include "common/record.h"

namespace rerev::merge {

// Strategy words of a pattern.
inline constexpr std::string_view kStrategyUnion = "union";
inline constexpr std::string_view kStrategyInterleave = "interleave";
inline constexpr std::string_view kStrategyReformat = "reformat";
inline constexpr std::string_view kStrategyCustom = "custom";
inline constexpr std::string_view kStrategyOursWins = "ours_wins";
inline constexpr std::string_view kStrategyTheirsWins = "theirs_wins";

// The pieces of each side a "custom" strategy keeps. Ranges select positions
// [start, end) counted from 0; an empty list keeps the whole side.
struct ResolutionTemplate {
  std::vector<LineRange> preserveOursLines;
  std::vector<LineRange> preserveTheirsLines;
  bool sortResult = false;
  bool deduplicateLines = false;

  static constexpr auto fields() {
    using R = ResolutionTemplate;
    return json::Fields{json::field("preserveOursLines", &R::preserveOursLines, json::kOmitEmpty),
                        json::field("preserveTheirsLines", &R::preserveTheirsLines, json::kOmitEmpty),
                        json::field("sortResult", &R::sortResult), json::field("deduplicateLines", &R::deduplicateLines)};
  }
};

struct LearnedMergePattern {
  std::string patternHash;
  std::string fileExtension;
  std::string conflictShape;
  std::string opKinds;
  bool sortedContext = false;
  bool importBlock = false;
  std::string strategy;
  double contentKept = 0;
  int64_t linesAdded = 0;
  int64_t linesRemoved = 0;
  int64_t successCount = 0;
  int64_t failureCount = 0;
  double confidence = 0;
  int64_t lastSeenAt = 0;
  std::optional<ResolutionTemplate> resolutionTemplate;

  static constexpr auto fields() {
    using R = LearnedMergePattern;
    return json::Fields{json::field("patternHash", &R::patternHash),
                        json::field("fileExtension", &R::fileExtension),
                        json::field("conflictShape", &R::conflictShape),
                        json::field("opKinds", &R::opKinds),
                        json::field("sortedContext", &R::sortedContext),
                        json::field("importBlock", &R::importBlock),
                        json::field("strategy", &R::strategy),
                        json::field("contentKept", &R::contentKept),
                        json::field("linesAdded", &R::linesAdded),
                        json::field("linesRemoved", &R::linesRemoved),
                        json::field("successCount", &R::successCount),
                        json::field("failureCount", &R::failureCount),
                        json::field("confidence", &R::confidence),
                        json::field("lastSeenAt", &R::lastSeenAt),
                        json::field("resolutionTemplate", &R::resolutionTemplate, json::kOmitEmpty)};
  }
};

struct MergePatternStore {
  int64_t version = 1;
  std::vector<LearnedMergePattern> patterns;

  static constexpr auto fields() {
    using R = MergePatternStore;
    return json::Fields{json::field("version", &R::version), json::field("patterns", &R::patterns)};
  }
};

// The most patterns the store keeps once a writer prunes it.
inline constexpr size_t kMaxMergePatterns = 500;

// "<workspaceRoot>/.zenk/merge-patterns.json".
std::string mergePatternStorePath(const std::string& workspaceRoot);

// The store of the workspace. An empty root, a missing or unreadable file, or text that
// is not the expected JSON all read as version 1 with no patterns.
MergePatternStore readMergePatternStore(const std::string& workspaceRoot);

// Writes the store whole (version 1, two-space indentation, trailing newline, mode
// 0644), creating `.zenk` (0755) when missing.
Status writeMergePatternStore(const std::string& workspaceRoot, const std::vector<LearnedMergePattern>& patterns);

// The `maximum` patterns with the highest confidence, ties going to the latest
// lastSeenAt and then to file order.
std::vector<LearnedMergePattern> prunePatterns(std::vector<LearnedMergePattern> patterns, size_t maximum);

// The lookup key of a pattern: the parts joined with "|", SHA-256, the first 8 bytes of
// the digest as 16 lowercase hex digits.
std::string computePatternHash(const std::vector<std::string>& parts);

// The extension a pattern key uses: from the last "." of the path's last element ("/"
// and "\" both end one) to the end, lower-cased; empty when that element has no ".".
std::string patternFileExtension(std::string_view path);
// The same text with its letter case kept.
std::string pathExtension(std::string_view path);

}  // namespace rerev::merge
