#include "mapping/document_mutation.h"

#include <gtest/gtest.h>

namespace rerev::mapping {
namespace {

struct MutationCase {
  DocumentLineMutation m;
  int64_t line;
  int64_t want;
};

TEST(DocumentMutation, OneEdit) {
  const MutationCase cases[] = {
      {{10, 3, 1}, 9, 9},    // before the edit
      {{10, 3, 1}, 10, 10},  // removed lines fold onto the one inserted line
      {{10, 3, 1}, 11, 10},
      {{10, 3, 1}, 12, 10},
      {{10, 3, 1}, 13, 11},  // after the removed block: -2
      {{10, 2, 4}, 11, 11},  // removed line at offset 1 -> inserted line at offset 1
      {{10, 2, 4}, 12, 14},
      {{10, 3, 0}, 11, 10},  // nothing inserted: removed lines go to the start
      {{10, 3, 0}, 13, 10},
      {{10, 0, 2}, 10, 12},  // pure insertion moves the line at the start too
      {{10, 0, 2}, 9, 9},
      {{0, 0, 2}, 1, 3},     // start raised to 1
      {{5, -4, 2}, 5, 7},    // negative removed count counts as 0
      {{5, 2, -3}, 6, 5},    // negative inserted count counts as 0
  };
  for (const MutationCase& c : cases) {
    EXPECT_EQ(mapLineThroughDocumentMutation(c.line, c.m), c.want)
        << "start " << c.m.startLine << " removed " << c.m.removedLineCount << " inserted "
        << c.m.insertedLineCount << " line " << c.line;
  }
}

TEST(DocumentMutation, EditsApplyInOrder) {
  std::vector<DocumentLineMutation> edits{{1, 0, 2}, {5, 1, 0}};
  EXPECT_EQ(mapLineThroughDocumentMutations(3, edits), 5);  // 3 -> 5 -> 5 (removed, i 0)
  EXPECT_EQ(mapLineThroughDocumentMutations(6, edits), 7);  // 6 -> 8 -> 7
  EXPECT_EQ(mapLineThroughDocumentMutations(0, edits), 0);  // below 1 unchanged
  EXPECT_EQ(mapLineThroughDocumentMutations(-3, edits), -3);
  EXPECT_EQ(mapLineThroughDocumentMutations(4, {}), 4);
  // A deletion at the start folds lines onto 1, never below.
  EXPECT_EQ(mapLineThroughDocumentMutations(2, {{1, 5, 0}}), 1);
}

TEST(DocumentMutation, RangeEndsComeBackOrdered) {
  std::vector<DocumentLineMutation> edits{{10, 3, 1}};
  EXPECT_EQ(mapRangeThroughDocumentMutations(9, 13, edits), (std::pair<int64_t, int64_t>{9, 11}));
  EXPECT_EQ(mapRangeThroughDocumentMutations(13, 9, edits), (std::pair<int64_t, int64_t>{9, 11}));
}

}  // namespace
}  // namespace rerev::mapping
