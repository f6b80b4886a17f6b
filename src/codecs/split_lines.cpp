#include "codecs/split_lines.h"

#include <algorithm>

namespace rerev::codecs {
namespace {

// The number of lines splitting gives, counted first so that the list of a large
// file's lines is made once at its size.
size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// Calls `each` with every line of `text`, its "\n" included, in order.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    each(text.substr(start, end - start));
    start = end;
  }
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(lineCount(text));
  forEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::string_view> splitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(lineCount(text));
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

}  // namespace rerev::codecs
