/*
 * Turns merge outcomes into the texts a person reads: where in a document something happened,
 * which side was kept, why a file was not merged and what to do about it. The functions keep no
 * state and write nothing; they return strings and leave output to the caller. Most results are a
 * single line that starts with "rerev: " and the file and carries its own newline, so they can be
 * written one after another. Where there is nothing to report, settledLine and composedLine return
 * an empty string.
 */
#include "merge/settled_parts.h"

#include <algorithm>

#include "common/text.h"

namespace rerev::merge {
namespace {

// An empty key is not plain, so documentPath quotes it and it stays visible in the path instead of
// leaving a bare dot.
bool plainKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Compares every field that settledLine prints for a clause apart from the place. A field added to
// the clause's wording must be compared here too, or parts that differ in it would be printed with
// the first one's value.
bool sameClause(const SettledPart& a, const SettledPart& b) {
  return a.unit == b.unit && a.kept == b.kept && a.why == b.why && a.bothSides == b.bothSides &&
         a.changedOn == b.changedOn;
}

}  // namespace

// An element range is half-open, but the text shows its last index: key "a" then elements 2 to 5
// gives "a[2-4]", and 2 to 3 gives "a[2]". An empty path gives an empty string, which settledLine
// words as "the document" when it is a part's place.
std::string documentPath(std::span<const PathStep> path) {
  std::string out;
  for (const PathStep& step : path) {
    if (step.isElements) {
      out += "[" + std::to_string(step.begin);
      if (step.end > step.begin + 1) out += "-" + std::to_string(step.end - 1);
      out += "]";
      continue;
    }
    if (!out.empty()) out += ".";
    out += plainKey(step.key) ? std::string(step.key) : quote(step.key);
  }
  return out;
}

// Groups parts that differ only in place into one clause, in order of first appearance. With parts
// A, B, C where A and C agree, the line names "keys A, C" first and then "key B".
std::string settledLine(std::string_view file, const SettledParts& parts) {
  if (parts.empty()) return "";
  std::string out = "rerev: " + std::string(file) + ": ";
  std::vector<bool> said(parts.size(), false);
  bool firstClause = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (said[i]) continue;
    const SettledPart& head = parts[i];
    // Points into `parts`, which stays unchanged for the whole call, so the places are not copied.
    std::vector<const std::string*> places;
    for (size_t j = i; j < parts.size(); ++j) {
      if (said[j] || !sameClause(head, parts[j])) continue;
      said[j] = true;
      places.push_back(&parts[j].place);
    }
    if (!firstClause) out += "; ";
    firstClause = false;
    // A lone empty place drops the word "key", so the clause reads "the document changed on".
    bool wholeDocument = head.unit == SettledPart::Unit::kKey && places.size() == 1 && places[0]->empty();
    if (head.unit == SettledPart::Unit::kLines) {
      out += "lines ";
    } else if (!wholeDocument) {
      out += places.size() == 1 ? "key " : "keys ";
    }
    // Every place: a line that stops at some leaves the reader to guess the rest.
    for (size_t k = 0; k < places.size(); ++k) {
      if (k > 0) out += ", ";
      out += places[k]->empty() ? "the document" : *places[k];
    }
    // Without a recorded side, the change is taken to be on the side opposite the kept one: kept
    // "ours" gives "theirs", and any other value gives "ours".
    std::string dropped = !head.changedOn.empty() ? head.changedOn : head.kept == "ours" ? "theirs" : "ours";
    out += head.bothSides ? " changed on both sides" : " changed on " + dropped;
    out += "; kept " + head.kept + " (" + head.why + ")";
  }
  out += "\n";
  return out;
}

std::string replacedLine(std::string_view file, std::string_view side, std::string_view decisionId) {
  return "rerev: " + std::string(file) + ": replaced by " + std::string(side) + " (replace decision " +
         std::string(decisionId) + ")\n";
}

// `detail` shows up in four of the reasons: as the policy in three, as the resolver's name in
// kNoResolver. The switch has no default, so a new Refusal needs its own case, or the line would
// carry an empty reason and way out.
std::string refusalLine(std::string_view file, Refusal why, std::string_view detail) {
  const std::string d = "\"" + std::string(detail) + "\"";
  const char* byHand = "resolve it by hand (git checkout --ours/--theirs, or git mergetool)";
  std::string reason, wayOut;
  switch (why) {
    case Refusal::kFenceBase:
      reason = "its merge base is not the content rerev last recorded for it (structured-sync fence)";
      wayOut = std::string(byHand) +
               ", or give it a row in .zenk/merge-policy.json with its resolver and a classification other than "
               "\"structured\", which merges it without the fence";
      break;
    case Refusal::kFencePaused:
      reason = "its structured sync is paused (structured-sync fence)";
      wayOut = std::string("resume it (git.setStructuredSyncPause, paused false), or ") + byHand;
      break;
    case Refusal::kNoReplaceDecision:
      reason = "its path policy (" + d + ") never merges it, and no resolved replace decision names it";
      wayOut = std::string(byHand) + ", or resolve a replace decision (git.resolveBinaryReplaceDecision)";
      break;
    case Refusal::kManual:
      reason = "its path policy (" + d + ") has the resolver \"manual\"";
      wayOut = byHand;
      break;
    case Refusal::kTextResolver:
      reason = "both sides changed it, and its path policy (" + d +
               ", classification \"structured\", resolver \"text\") takes only one side's change";
      wayOut = std::string(byHand) +
               ", or give it a row in .zenk/merge-policy.json with a classification other than \"structured\", "
               "which merges it by lines";
      break;
    case Refusal::kNoResolver:
      reason = "both sides changed it, and its resolver " + d + " merges no structured file";
      wayOut = byHand;
      break;
    case Refusal::kBinary:
      reason = "a side is binary (a NUL byte)";
      wayOut = byHand;
      break;
    case Refusal::kBinaryDiff:
      reason = "git diffs a side as binary";
      wayOut = byHand;
      break;
  }
  return "rerev: " + std::string(file) + ": not merged: " + reason + "; " + wayOut + "\n";
}

// `failure` takes precedence over `cleanFault`, since a merge that could not run has no clean
// result to describe. With both empty the line ends at "left to git's merge".
std::string leftToGitLine(std::string_view file, std::string_view why, std::string_view cleanFault,
                          std::string_view failure) {
  std::string out = "rerev: " + std::string(file) + ": " + std::string(why) + "; left to git's merge";
  if (!failure.empty()) {
    out += " (which could not run: " + std::string(failure) + ")";
  } else if (!cleanFault.empty()) {
    out += ", which is clean but " + std::string(cleanFault) +
           " (both sides' changes are in the file; resolve it by hand)";
  }
  return out + "\n";
}

std::string gitsCleanMergeFaultLine(std::string_view file, std::string_view fault) {
  return "rerev: " + std::string(file) + ": git's merge of it is clean but " + std::string(fault) +
         " (both sides' changes are in the file; resolve it by hand)\n";
}

// Unlike the line builders, this adds neither the "rerev: " prefix nor a newline.
std::string documentConflictText(std::string_view file, std::string_view conflict) {
  return std::string(file) + ": not merged: " + std::string(conflict) +
         "; resolve it by hand (git checkout --ours/--theirs, or git mergetool), then git add " + std::string(file);
}

std::string notReadBackLine(std::string_view file, std::string_view why) {
  return "rerev: " + std::string(file) + ": not merged as a document: " + std::string(why) + "; merged by lines\n";
}

std::string errorLine(std::string_view text) { return "[ZENK MERGE] " + std::string(text) + "\n"; }

std::string composedLine(std::string_view file, std::string_view failure, bool oursFirst) {
  if (failure.empty()) return "";
  return "rerev: " + std::string(file) + ": git's merge could not run (" + std::string(failure) +
         "); both sides written " + (oursFirst ? "ours first" : "theirs first") +
         ", one after the other, left as a conflict\n";
}

}  // namespace rerev::merge
