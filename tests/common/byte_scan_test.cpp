#include "common/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace rerev::bytes {
namespace {

// Each finder against a plain byte-by-byte search: every stopping byte (and a byte just
// beside each kind) at every place of texts longer and shorter than one wide step.
TEST(ByteScan, FindersStopAtTheFirstStoppingByte) {
  struct Finder {
    const char* name;
    const char* (*find)(const char*, const char*);
    bool (*stops)(unsigned char);
  } finders[] = {
      {"quoteOrBackslash", &findQuoteOrBackslash, [](unsigned char c) { return c == '"' || c == '\\'; }},
      {"stringStop", &findStringStop, [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }},
      {"writtenStringStop", &findWrittenStringStop,
       [](unsigned char c) {
         return c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80;
       }},
  };
  const unsigned char probes[] = {'"', '\\', 0x00, 0x1F, 0x20, '<', '>', '&', '=', '!', 0x7F, 0x80, 0xC3, 0xFF, '#', '['};
  for (const auto& f : finders) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
      for (size_t at = 0; at <= length; ++at) {
        for (unsigned char probe : probes) {
          std::string text(length, 'a');
          if (at < length) text[at] = static_cast<char>(probe);
          if (at + 1 < length) text[at + 1] = '"';  // a later stop never wins over an earlier one
          size_t want = 0;
          while (want < text.size() && !f.stops(static_cast<unsigned char>(text[want]))) ++want;
          const char* got = f.find(text.data(), text.data() + text.size());
          EXPECT_EQ(static_cast<size_t>(got - text.data()), want)
              << f.name << " length " << length << " at " << at << " probe " << int(probe);
        }
      }
    }
  }
}

}  // namespace
}  // namespace rerev::bytes
