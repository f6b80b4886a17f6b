/*
 * Gives the analysis one shared form for paths and ids, so that lists, map keys and zones built in
 * different places match. The list functions rest on the path rule and skip it for entries that
 * plainly need no change. The rest are small text functions and the writer that the report files
 * go through.
 */
#include "semantic/semantic_helpers.h"

#include <algorithm>

#include "common/digest.h"
#include "common/propagate.h"
#include "common/text.h"

namespace rerev::semantic {

std::string normalizeSemanticPath(std::string_view p) { return normalizeZenkPath(p); }

// The common case of paths and ids that are normalised already, which then need no
// copy through the rule.
bool isNormalSemanticPath(std::string_view p) {
  if (p.empty()) return false;
  // A non-ASCII byte at either end gives false even where nothing would change; the caller then
  // runs the full rule, which costs only a copy.
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (!plain(static_cast<unsigned char>(p.front())) || !plain(static_cast<unsigned char>(p.back()))) return false;
  if (p.front() == '/' || p.back() == '/' || p.starts_with("./")) return false;
  return p.find('\\') == std::string_view::npos;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (isNormalSemanticPath(item)) {
      out.push_back(item);
      continue;
    }
    std::string v = normalizeSemanticPath(item);
    if (!v.empty()) out.push_back(std::move(v));
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> normalizeSemanticPaths(const std::vector<std::string>& items) {
  // Normalised here and again inside uniqueStrings: a path that begins with "././"
  // loses both prefixes, as the list rule has always done.
  std::vector<std::string> once;
  once.reserve(items.size());
  for (const auto& item : items) {
    std::string v = normalizeSemanticPath(item);
    if (!v.empty()) once.push_back(std::move(v));
  }
  return uniqueStrings(once);
}

std::string semanticHash(std::string_view text) { return sha1Hex(text); }

std::string semanticKeyName(std::string_view key) {
  auto pos = key.find('#');
  // A key without "#" comes back whole.
  if (pos == std::string_view::npos) return std::string(key);
  return std::string(key.substr(pos + 1));
}

std::string semanticTopLevelFolder(std::string_view p) {
  std::string n = normalizeSemanticPath(p);
  auto pos = n.find('/');
  // A slash can still lead after normalising, as "//a" loses just one and becomes "/a"; its first
  // folder would be an empty name, so it counts as root.
  if (pos == std::string::npos || pos == 0) return "(root)";
  return n.substr(0, pos);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Status semanticWriteFile(const fs::FileTarget& file, std::string_view text) {
  // A failure here returns before the commit, so the report in place keeps its old text.
  REREV_ASSIGN_OR_RETURN(auto staged, fs::StagedFile::stage(file, text, 0644));
  return staged.commit();
}

}  // namespace rerev::semantic
