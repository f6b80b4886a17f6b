#pragma once
// The line lists of the merge code: every line keeps its trailing "\n"; only the last
// line of a text that does not end in a newline lacks one. Joining the pieces with
// nothing between gives the text back.
#include <string>
#include <string_view>
#include <vector>

namespace rerev::codecs {

// An empty text has no lines; a final "\n" does not start an empty last line.
std::vector<std::string> splitLines(std::string_view text);
// The same pieces as views into `text`, for readers that copy only what they keep.
std::vector<std::string_view> splitLineViews(std::string_view text);

}  // namespace rerev::codecs
