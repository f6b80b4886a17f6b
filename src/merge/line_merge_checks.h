#pragma once
// Checks of a structured file's line merge against the documents its sides hold.
//
// A line merge knows lines, not sections: a line one side adds at the end of a section
// and a section the other adds after it are two inserts at one place, and joined they
// give the first side's line to the second side's section (a TOML key read under the new
// table, a YAML step under the new job, a key under a new document of a stream). The
// checks read the merged text and the sides as documents and say where the merge is not
// theirs; the driver then leaves the file to git's merge.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "merge/line_ops.h"

namespace rerev::merge {

// Where `merged` is not a merge of the sides' values, "" when it is one: a value that one
// side alone changed is that side's, a value both changed is either side's or their
// merge (the line merge's own rules, the winner rule and value rules, choose one side),
// and no value is there that no side has. Absent values are null pointers. The answer
// is the path of the first value that fits no side ("/" for the whole document).
std::string whereMergeLeavesTheSides(const json::Value* merged, const json::Value* base, const json::Value* ours,
                                     const json::Value* theirs);

// The documents of `text` in the resolver's format, as a list (YAML: every document of
// the stream; TOML and JSON: the one document); false when a document does not read.
bool readDocuments(const std::string& resolver, std::string_view text, json::Value* into);

// For a structured file merged by lines because its sides hold what the tree cannot
// carry: why the line merge's result is not the merge of the sides' values, or cannot be
// told to be (a side does not read), "" when it is one (or when the result does not
// read, which the read-back check reports).
std::string byLinesMergeMovesValues(const std::string& resolver, std::string_view base, std::string_view ours,
                                    std::string_view theirs, std::string_view merged);

// The path of the first key (a JSON member, a YAML mapping key, a TOML key or table
// header) that `merged` holds twice in one mapping where no side holds it twice, as
// "/a/x"; "" when there is none, or for a resolver of no such format. It reads the
// texts' lines rather than their documents, so that it holds for texts the format's
// reader refuses and for a reader that keeps a repeated key's last value (JSON's).
std::string keyAddedTwice(const std::string& resolver, std::string_view base, std::string_view ours,
                          std::string_view theirs, std::string_view merged);

// The base lines after which both sides inserted different lines (0: before the first),
// which the line merge joins at one place.
std::vector<int64_t> jointInsertAnchors(const std::vector<MergeOp>& ours, const std::vector<MergeOp>& theirs);

// For a structured file merged as text (a side its reader refuses): why joining both
// sides' inserts at one place does not give a document, or a stream of documents, that
// holds both sides' additions where they were made; "" when it does, or when no inserts
// were joined.
std::string joinedInsertsMisplaced(const std::string& resolver, const std::vector<MergeOp>& oursOps,
                                   const std::vector<MergeOp>& theirsOps, std::string_view base, std::string_view ours,
                                   std::string_view theirs, std::string_view merged);

}  // namespace rerev::merge
