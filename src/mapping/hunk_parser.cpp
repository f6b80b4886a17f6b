/*
 * Walks diff text line by line and gathers the hunk headers, keeping nothing else. Each candidate
 * line goes to parseHunkHeader, which steps a Cursor through the pattern from left to right
 * without backtracking and fills its result only when the whole header has matched. A malformed
 * header is therefore skipped and does not stop the scan.
 */
#include "mapping/hunk_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace rerev::mapping {
namespace {

// The regular-expression class \s: tab, line feed, form feed, carriage return, blank.
bool isRegexSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool spaces() {  // \s+
    size_t start = pos_;
    while (pos_ < s_.size() && isRegexSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }
  bool number(int64_t& out) {  // \d+
    size_t start = pos_;
    int64_t v = 0;
    bool saturated = false;
    while (pos_ < s_.size() && isDigit(s_[pos_])) {
      int digit = s_[pos_] - '0';
      // Tested before multiplying, so v cannot overflow: after 922337203685477580 a 7 still fits,
      // while an 8 saturates. Later digits are still consumed, which leaves the cursor past the
      // whole number.
      if (!saturated && v > (std::numeric_limits<int64_t>::max() - digit) / 10) saturated = true;
      if (!saturated) v = v * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return false;
    out = saturated ? std::numeric_limits<int64_t>::max() : v;
    return true;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// "start" or "start,count"; an absent count is 1.
bool readRange(Cursor& c, int64_t& start, int64_t& count) {
  if (!c.number(start)) return false;
  count = 1;
  if (c.peek(',')) {
    c.literal(',');
    if (!c.number(count)) return false;
  }
  return true;
}

}  // namespace

bool parseHunkHeader(std::string_view line, DiffHunk& out) {
  if (line.size() < 2 || line[0] != '@' || line[1] != '@') return false;
  Cursor c(line.substr(2));
  DiffHunk h;
  if (!c.spaces() || !c.literal('-') || !readRange(c, h.oldStart, h.oldCount)) return false;
  if (!c.spaces() || !c.literal('+') || !readRange(c, h.newStart, h.newCount)) return false;
  // Whatever follows the closing @@, such as a function name, is not looked at.
  if (!c.spaces() || !c.literal('@') || !c.literal('@')) return false;
  out = h;
  return true;
}

std::vector<DiffHunk> parseDiffOutput(std::string_view diff) {
  std::vector<DiffHunk> hunks;
  // Blank text needs no test of its own: it holds no header line.
  size_t pos = 0;
  while (pos <= diff.size()) {
    size_t nl = diff.find('\n', pos);
    size_t end = nl == std::string_view::npos ? diff.size() : nl;
    DiffHunk h;
    // After a final newline pos equals diff.size(); the length test then keeps diff[pos] from
    // being read past the end.
    if (end - pos >= 2 && diff[pos] == '@' && parseHunkHeader(diff.substr(pos, end - pos), h)) hunks.push_back(h);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Stable, so hunks with equal oldStart stay in diff order.
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const DiffHunk& a, const DiffHunk& b) { return a.oldStart < b.oldStart; });
  return hunks;
}

}  // namespace rerev::mapping
