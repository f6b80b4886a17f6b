/*
 * Brings marker text, hashes and paths into forms that can be compared byte for byte.
 */
#include "markers/marker_content.h"

#include "common/digest.h"
#include "common/text.h"

namespace rerev::markers {

std::string normalizeMarkerContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    // U+200B..U+200D are E2 80 8B..8D in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      // Other characters that begin with E2 80, such as the dash U+2013 (E2 80 93), fail this test
      // and are kept.
      unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x8B && third <= 0x8D) {
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return trimSpace(out);
}

std::string markerContentHash(std::string_view text) { return sha256Hex(text); }

std::string effectiveContentHash(std::string_view content, std::string_view givenHash) {
  std::string hash = toLower(trimSpace(givenHash));
  // A given hash wins without being checked against the content, so it may differ from what the
  // content would hash to.
  if (!hash.empty()) return hash;
  if (isBlank(content)) return {};
  return markerContentHash(normalizeMarkerContent(content));
}

std::string normalizeStashMarkerPath(std::string_view path) {
  std::string out = trimSpace(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace rerev::markers
