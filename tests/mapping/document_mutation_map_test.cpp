/*
 * Checks that DocumentMutationMap, built once from a list of edits, maps lines just as walking
 * them through the edits one at a time does. The step-by-step functions are the reference, so the
 * tests hold no expected tables of their own. Two tests use random edits from fixed seeds, and the
 * last uses values at the edge of int64_t.
 */
#include "mapping/document_mutation_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "mapping/document_mutation.h"

namespace rerev::mapping {
namespace {

// The compiled map answers what moving the line through each edit answers.
TEST(DocumentMutationMapTest, AgreesWithTheEditsOneByOne) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> count(0, 40);
    // The ranges reach below what a real edit holds, so starts under 1 and negative counts are
    // compared as well.
    std::uniform_int_distribution<int64_t> start(-3, 60), amount(-2, 8);
    std::vector<DocumentLineMutation> edits(static_cast<size_t>(count(rng)));
    for (auto& e : edits) e = DocumentLineMutation{start(rng), amount(rng), amount(rng), 0};
    DocumentMutationMap map(edits);
    for (int64_t line = -2; line <= 150; ++line) {
      ASSERT_EQ(map.mapLine(line), mapLineThroughDocumentMutations(line, edits)) << "round " << round << " line "
                                                                                 << line;
    }
    // The ends are passed in reverse on purpose; both sides must return them in order.
    EXPECT_EQ(map.mapRange(40, 3), mapRangeThroughDocumentMutations(40, 3, edits));
  }
}

// Long edit sessions: typing down a file, and edits anywhere in a long file, with lines
// of every kind of piece (inside removed runs, around insertions, past the end).
TEST(DocumentMutationMapTest, LongSessionsAgreeWithTheEditsOneByOne) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 60; ++round) {
    const bool typing = round % 2 == 0;
    std::uniform_int_distribution<int> count(100, 400);
    std::uniform_int_distribution<int64_t> start(-1, 2000), amount(-1, 12), step(0, 40);
    std::vector<DocumentLineMutation> edits(static_cast<size_t>(count(rng)));
    int64_t at = 1;
    for (auto& e : edits) {
      // Typing rounds only move down the file, by 0 to 40 lines an edit; the other rounds jump
      // anywhere.
      at = typing ? at + step(rng) : start(rng);
      e = DocumentLineMutation{at, amount(rng), amount(rng), 0};
    }
    DocumentMutationMap map(edits);
    // The step grows with the line: each line is checked up to 500, then every 2nd, and about
    // every 24th near 12000, which keeps hundreds of edits per line affordable.
    for (int64_t line = -1; line <= 12000; line += 1 + line / 500) {
      ASSERT_EQ(map.mapLine(line), mapLineThroughDocumentMutations(line, edits)) << "round " << round << " line "
                                                                                 << line;
    }
  }
}

TEST(DocumentMutationMapTest, HugeValuesGoThroughTheEdits) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  std::vector<DocumentLineMutation> edits{{1, 0, max, 0}, {5, 2, 1, 0}};
  DocumentMutationMap map(edits);
  for (int64_t line : {int64_t{1}, int64_t{7}, max - 1, max}) {
    EXPECT_EQ(map.mapLine(line), mapLineThroughDocumentMutations(line, edits));
  }
  std::vector<DocumentLineMutation> plain{{3, 1, 2, 0}};
  DocumentMutationMap small(plain);
  // A small edit can reach the limit too: this one shifts later lines by 2 - 1 = +1, and the line
  // is already max.
  EXPECT_EQ(small.mapLine(max), mapLineThroughDocumentMutations(max, plain));
  EXPECT_EQ(DocumentMutationMap().mapLine(9), 9);
  EXPECT_EQ(DocumentMutationMap().mapLine(0), 0);
}

}  // namespace
}  // namespace rerev::mapping
