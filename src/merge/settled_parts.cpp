#include "merge/settled_parts.h"

#include <algorithm>

#include "common/text.h"

namespace rerev::merge {
namespace {

bool plainKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A line for a file where thousands of parts were settled stays readable.
constexpr size_t kPlacesNamed = 10;

bool sameClause(const SettledPart& a, const SettledPart& b) {
  return a.unit == b.unit && a.kept == b.kept && a.why == b.why && a.bothSides == b.bothSides;
}

}  // namespace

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

std::string settledLine(std::string_view file, const SettledParts& parts) {
  if (parts.empty()) return "";
  std::string out = "rerev: " + std::string(file) + ": ";
  std::vector<bool> said(parts.size(), false);
  bool firstClause = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (said[i]) continue;
    const SettledPart& head = parts[i];
    std::vector<const std::string*> places;
    for (size_t j = i; j < parts.size(); ++j) {
      if (said[j] || !sameClause(head, parts[j])) continue;
      said[j] = true;
      places.push_back(&parts[j].place);
    }
    if (!firstClause) out += "; ";
    firstClause = false;
    bool wholeDocument = head.unit == SettledPart::Unit::kKey && places.size() == 1 && places[0]->empty();
    if (head.unit == SettledPart::Unit::kLines) {
      out += "lines ";
    } else if (!wholeDocument) {
      out += places.size() == 1 ? "key " : "keys ";
    }
    for (size_t k = 0; k < places.size() && k < kPlacesNamed; ++k) {
      if (k > 0) out += ", ";
      out += places[k]->empty() ? "the document" : *places[k];
    }
    if (places.size() > kPlacesNamed) out += " and " + std::to_string(places.size() - kPlacesNamed) + " more";
    std::string dropped = head.kept == "ours" ? "theirs" : "ours";
    out += head.bothSides ? " changed on both sides" : " changed on " + dropped;
    out += "; kept " + head.kept + " (" + head.why + ")";
  }
  out += "\n";
  return out;
}

}  // namespace rerev::merge
