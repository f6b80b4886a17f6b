/*
 * Builds the JSON text of a hunk list by appending fixed keys and decimal numbers to one string.
 */
#include "mapping/hunk_json.h"

#include <charconv>
#include <string_view>

namespace rerev::mapping {
namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars always has room
  // and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string encodeHunkList(const std::vector<DiffHunk>& hunks) {
  std::string out;
  // Fixed text takes 50 bytes per hunk, comma included, leaving 22 for its four numbers.
  out.reserve(2 + hunks.size() * 72);
  out.push_back('[');
  for (size_t i = 0; i < hunks.size(); ++i) {
    const DiffHunk& h = hunks[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"oldStart":)");
    appendInt(out, h.oldStart);
    out.append(R"(,"oldCount":)");
    appendInt(out, h.oldCount);
    out.append(R"(,"newStart":)");
    appendInt(out, h.newStart);
    out.append(R"(,"newCount":)");
    appendInt(out, h.newCount);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace rerev::mapping
