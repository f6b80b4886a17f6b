#pragma once
// Structured resolvers: JSON, YAML and TOML documents decoded into one generic tree,
// merged key by key and encoded again with sorted keys; go.sum merged as a set of
// lines; npm lockfiles merged as JSON, each installed package's entry taken whole from
// one side where both changed it.
//
// The tree is json::Value. Integers stay exact (64-bit signed and unsigned apart from
// doubles), and numbers no double holds are literal numbers that keep their own text
// (json::literalNumber); TOML dates and times are binary values whose subtype names
// their kind and whose bytes are their TOML text, so they keep their kind through a
// merge. A list that both sides changed is merged element by element (merge/list_merge.h).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "merge/path_policy.h"
#include "merge/settled_parts.h"

namespace rerev::merge {

// Why a structured merge gave no text: kResolverUnavailable or kSourceOfTruthOverlap
// for a typed merge failure; kUncarriedContent when a side holds content the format's
// tree cannot carry (comments, custom tags, merge keys, bytes that are not UTF-8), so
// that merging it structurally would lose it; kNotReadBack when the merged document as
// written does not read back as itself; kNotInFormat when a side is no document of the
// format at all (templated YAML, a JSON text cut short); and kOther for a document past
// the reader's limits (ErrorKind::kReaderLimit) or an encode error.
enum class StructuredMergeFailure : uint8_t {
  kOther,
  kResolverUnavailable,
  kSourceOfTruthOverlap,
  kUncarriedContent,
  kNotReadBack,
  kNotInFormat,
};
struct StructuredMergeError {
  StructuredMergeFailure reason = StructuredMergeFailure::kOther;
  Error error;
};
inline constexpr StructuredMergeFailure kUncarriedContent = StructuredMergeFailure::kUncarriedContent;
inline constexpr StructuredMergeFailure kNotInFormat = StructuredMergeFailure::kNotInFormat;
using StructuredMergeResult = std::expected<std::string, StructuredMergeError>;

// Dispatch by the policy's resolver. `settled`, when given, receives the parts where one
// side's change gave way by the merge's rules (a value, or a lock file's package entry,
// both sides changed: theirs, or the higher version; list elements both changed:
// theirs), in document order.
StructuredMergeResult resolveStructuredMerge(const ResolvedZenkPathPolicy& policy, std::string_view base,
                                             std::string_view ours, std::string_view theirs,
                                             SettledParts* settled = nullptr);

StructuredMergeResult resolveJsonLike(std::string_view base, std::string_view ours, std::string_view theirs);
StructuredMergeResult resolveYaml(std::string_view base, std::string_view ours, std::string_view theirs);
StructuredMergeResult resolveToml(std::string_view base, std::string_view ours, std::string_view theirs);
std::string resolveGoSum(std::string_view ours, std::string_view theirs);

// The YAML and TOML resolvers' merge over a given reader and writer (`format` names the
// format in errors): every side is read, merged, written, and the written text read back;
// a text that does not read back as the merged tree fails with kUncarriedContent.
using TreeDecoder = Result<json::Value> (*)(std::string_view text, std::string* uncarried);
using TreeEncoder = Result<std::string> (*)(const json::Value& tree);
StructuredMergeResult resolveTreeWith(const char* format, TreeDecoder decode, TreeEncoder encode, std::string_view base,
                                      std::string_view ours, std::string_view theirs);

// One resolver word of the policy, in the one table of the nine rerev knows: the word,
// the name of the format it reads ("" for none), the format's tree reader and writer
// (none for the JSON resolvers, which merge without building a tree, and for go.sum),
// its structured merge (none for "text", "manual", "ts_ast", "js_ast"), and whether its
// files are settled before any line merge as a rule (merged as documents, or never
// merged). `settled` as for resolveStructuredMerge.
struct StructuredResolver {
  std::string_view name;
  std::string_view format;
  TreeDecoder decode = nullptr;
  TreeEncoder encode = nullptr;
  StructuredMergeResult (*merge)(std::string_view base, std::string_view ours, std::string_view theirs,
                                 SettledParts* settled) = nullptr;
  bool settledBeforeLines = false;
};

// The row of a resolver word; null for a word rerev does not know.
const StructuredResolver* findResolverWord(std::string_view name);

// The resolver of a policy's resolver word that merges documents of its own; null for a
// word that names no structured merge ("text", "manual", "ts_ast", "js_ast", an unknown
// word).
const StructuredResolver* findStructuredResolver(std::string_view name);

// Whether a text of the JSON resolver's writer reads back as the document it was written
// from: read, and written again, it is the same bytes.
bool writtenJsonReadsBack(std::string_view text);

// Whether `text` reads as a document of the resolver's format (JSON for "json_object" and
// "npm_package_lock_v3", YAML, TOML), bytes that are not UTF-8 read as U+FFFD; any text
// passes for the other resolvers.
bool decodesInFormat(const std::string& resolver, std::string_view text);
bool decodesInFormat(const StructuredResolver* resolver, std::string_view text);

// The three-way merge of values (a missing base is null).
std::expected<json::Value, StructuredMergeError> deepThreeWayMerge(const json::Value& base, const json::Value& ours,
                                                                   const json::Value& theirs,
                                                                   SettledParts* settled = nullptr);

}  // namespace rerev::merge
