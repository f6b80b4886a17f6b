// The driver's exits in one table: for each road a file can take, the exit code, what
// the output holds (ours untouched, git's merge of the sides, or the driver's own
// result) and what it says. Run through the "merge-driver" command as git runs it.
#include <gtest/gtest.h>

#include <string>

#include "driver_repo.h"

namespace rerev::merge {
namespace {

class DriverExitsTest : public testing::DriverRepoTest {};

TEST_F(DriverExitsTest, EveryRoadEndsWithItsExitItsOutputAndItsLine) {
  // The pattern matches the "manual" row's notes/a.md and no other path in the table, so the
  // remaining rows run without a path policy written here.
  repo_.write(".zenk/merge-policy.json",
              R"({"pathPolicies": [{"pattern": "notes/*.md", "classification": "code", "resolver": "manual"}]})");
  // Where the expected output comes from: the row's own ours, git's merge computed while the test
  // runs, or the literal in `given`.
  enum class Holds { kOurs, kGits, kGiven };
  struct Row {
    const char* name;
    const char* path;
    // Strings rather than char pointers, because the binary row has a NUL byte inside: its
    // explicit length of 4 keeps the bytes after it.
    std::string base, ours, theirs;
    int code;
    Holds holds;
    std::string given;  // kGiven: the output
    const char* said;   // a part of standard error; "" for nothing said
  };
  const Row rows[] = {
      {"text, different lines", "a.txt", "1\n2\n3\n", "o\n2\n3\n", "1\n2\nt\n", 0, Holds::kGits, "", ""},
      {"text, the same lines replaced", "a.txt", "1\n2\n3\n", "1\no\n3\n", "1\nt\n3\n", 0, Holds::kGiven,
       "1\nt\n3\n", "lines 2-2 changed on both sides; kept theirs"},
      {"text, overlapping ranges", "a.txt", "1\n2\n3\n4\n", "1\nA\nB\n4\n", "1\nC\n3\n4\n", 1, Holds::kGits, "",
       ""},
      {"binary content", "blob.txt", std::string("a\0b\n", 4), std::string("a\0o\n", 4), std::string("a\0t\n", 4),
       1, Holds::kOurs, "", "not merged: a side is binary"},
      {"replaced whole, no decision", "yarn.lock", "a@1:\n", "a@1:\nb@1:\n", "a@1:\nc@1:\n", 1, Holds::kOurs, "",
       "no resolved replace decision names it"},
      {"manual", "notes/a.md", "1\n2\n", "o\n2\n", "1\nt\n", 1, Holds::kOurs, "",
       "has the resolver \"manual\""},
      {"document", "d.json", R"({"a": 1, "b": 1})", R"({"a": 2, "b": 1})", R"({"a": 1, "b": 2})", 0, Holds::kGiven,
       "{\n  \"a\": 2,\n  \"b\": 2\n}\n", ""},
      {"document, edit/delete", "e.json", R"({"a":{"x":1}})", R"({"a":{"x":1,"y":2}})", "{}", 2, Holds::kOurs, "",
       "[ZENK MERGE] e.json: not merged: Structured edit/delete conflict on key \"a\"."},
      {"by lines, git clean", "c.yaml", "# c\na: 1\nb: 1\nc: 1\n", "# c\na: 2\nb: 1\nc: 1\n",
       "# c\na: 1\nb: 1\nc: 2\n", 0, Holds::kGits, "", ""},
      {"by lines, git clean but a key twice", "k.yaml", "# c\na: 1\nb: 2\n", "# c\na: 1\nk: 1\nb: 2\n",
       "# c\na: 1\nb: 2\nk: 2\n", 1, Holds::kGits, "", "which is clean but does not read back as YAML"},
      {"by lines, inserts joined where git conflicts", "j.toml", "# c\n[a]\nx = 1\n", "# c\n[a]\nx = 1\n[b]\ny = 1\n",
       "# c\n[a]\nx = 1\nz = 1\n", 1, Holds::kGits, "", "left to git's merge\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = drive(row.path, row.base, row.ours, row.theirs);
    EXPECT_EQ(run.code, row.code) << run.err;
    switch (row.holds) {
      case Holds::kOurs:
        EXPECT_EQ(run.out, row.ours);
        break;
      case Holds::kGits:
        // Serves clean and conflicting rows alike, so the row's exit code is what tells them
        // apart.
        EXPECT_EQ(run.out, testing::withDriverLabels(gitMergeFile(row.base, row.ours, row.theirs).out));
        break;
      case Holds::kGiven:
        EXPECT_EQ(run.out, row.given);
        break;
    }
    // An empty `said` demands an empty standard error, so an unexpected message fails the row too;
    // otherwise a matching part is enough.
    if (std::string(row.said).empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace rerev::merge
