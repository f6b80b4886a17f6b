// The structured resolvers (JSON, npm lock files, YAML, TOML, go.sum) and the line merge, each fed the
// same three sides: none crashes or hangs; a result given as clean reads back in its
// format; and where one side equals the base, the result is the other side's document
// (for go.sum: keeps every line of both sides; for lines: the other side's text, but for
// the newline that ends an added last line).
//
// An input is the base, ours and theirs, separated by lines "=====".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "merge/line_merge_checks.h"
#include "merge/line_ops.h"
#include "codecs/split_lines.h"
#include "merge/structured_merge.h"

namespace {

using namespace rerev::merge;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kSeparator = "\n=====\n";

struct Sides {
  std::string_view base, ours, theirs;
};

Sides splitSides(std::string_view text) {
  Sides s;
  std::string_view* parts[] = {&s.base, &s.ours, &s.theirs};
  for (int i = 0; i < 3; ++i) {
    size_t at = i < 2 ? text.find(kSeparator) : std::string_view::npos;
    *parts[i] = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + kSeparator.size());
  }
  return s;
}

using Resolver = StructuredMergeResult (*)(std::string_view, std::string_view, std::string_view);

void checkTree(const char* resolverName, Resolver resolve, const Sides& s) {
  auto merged = resolve(s.base, s.ours, s.theirs);
  if (merged) check(decodesInFormat(resolverName, *merged));
  // A side read alone is written as its own document; a merge that changes one side
  // only must give exactly that.
  auto alone = [&](std::string_view side) { return resolve(side, side, side); };
  auto base = alone(s.base);
  if (!base) return;
  for (std::string_view side : {s.ours, s.theirs}) {
    auto want = alone(side);
    if (!want) continue;
    check(decodesInFormat(resolverName, *want));
    auto got = side == s.ours ? resolve(s.base, side, s.base) : resolve(s.base, s.base, side);
    check(got.has_value() && *got == *want);
  }
}

// The lock file's merge, which keeps each installed package's entry whole.
StructuredMergeResult resolveNpmLock(std::string_view base, std::string_view ours, std::string_view theirs) {
  ResolvedZenkPathPolicy policy;
  policy.resolver = "npm_package_lock_v3";
  return resolveStructuredMerge(policy, base, ours, theirs);
}

std::set<std::string> goSumLines(std::string_view text) {
  std::set<std::string> lines;
  for (const auto& l : rerev::split(std::string(text), "\n")) {
    std::string t = rerev::trimSpace(l);
    if (!t.empty()) lines.insert(std::move(t));
  }
  return lines;
}

void checkGoSum(const Sides& s) {
  for (auto [ours, theirs] : {std::pair{s.ours, s.theirs}, std::pair{s.base, s.theirs}, std::pair{s.ours, s.base}}) {
    std::string merged = resolveGoSum(ours, theirs);
    auto kept = goSumLines(merged);
    for (std::string_view side : {ours, theirs}) {
      for (const auto& l : goSumLines(side)) check(kept.contains(l));
    }
    std::string again;
    for (const auto& l : kept) again += l + "\n";
    check(again == merged);  // sorted, once each, one per line
  }
}

// The line merge as the driver runs it, without auto-adopt coverage.
std::optional<std::string> lineMerge(std::string_view base, std::string_view ours, std::string_view theirs) {
  Lines b = rerev::codecs::splitLines(base), o = rerev::codecs::splitLines(ours), t = rerev::codecs::splitLines(theirs);
  auto oursOps = getDiffOpsFromLines(b, o);
  auto theirsOps = getDiffOpsFromLines(b, t);
  if (!oursOps || !theirsOps) return std::nullopt;
  MergeOpsContext context{"f.txt", ResolvedZenkPathPolicy{}, "theirs", nullptr, *oursOps, b};
  auto united = mergeOps(*oursOps, *theirsOps, context, [] { return false; });
  if (!united.conflictReason.empty()) return std::nullopt;
  return joinLines(applyOpsToBase(b, united.ops));
}

void checkLines(const Sides& s) {
  // git diffs content with a NUL byte as binary, and the driver never merges it by lines.
  for (std::string_view side : {s.base, s.ours, s.theirs}) {
    if (side.find('\0') != std::string_view::npos) return;
  }
  (void)lineMerge(s.base, s.ours, s.theirs);
  for (std::string_view side : {s.ours, s.theirs}) {
    auto got = side == s.ours ? lineMerge(s.base, side, s.base) : lineMerge(s.base, s.base, side);
    check(got.has_value());
    check(*got == side || (!side.ends_with('\n') && *got == std::string(side) + "\n"));
  }
}

// The checks of a line merge read any text: a side holds no key it did not hold, and
// reading the sides as documents ends.
void checkLineMergeChecks(const Sides& s) {
  for (const char* resolver : {"json_object", "yaml_object", "toml_object", "npm_package_lock_v3"}) {
    check(keyAddedTwice(resolver, s.base, s.ours, s.theirs, s.ours).empty());
    (void)keyAddedTwice(resolver, s.base, s.ours, s.theirs, std::string(s.ours) + std::string(s.theirs));
    (void)byLinesMergeMovesValues(resolver, s.base, s.ours, s.theirs, s.theirs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sides s = splitSides(std::string_view(reinterpret_cast<const char*>(data), size));
  checkTree("json_object", &resolveJsonLike, s);
  checkTree("npm_package_lock_v3", &resolveNpmLock, s);
  checkTree("yaml_object", &resolveYaml, s);
  checkTree("toml_object", &resolveToml, s);
  checkGoSum(s);
  checkLineMergeChecks(s);
  // Each line merge runs git four times: kept to inputs of a size a diff reads quickly.
  if (size <= 4096) checkLines(s);
  return 0;
}
