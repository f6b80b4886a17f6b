/*
 * Pins how imports and exports are found in source text. The scan matches patterns on raw bytes
 * and does not parse the language, so several cases fix results that a compiler would not give.
 * Import cases compare sorted path lists, while export cases compare key, name, line and the hash
 * of the signature text.
 */
#include "semantic/source_parse.h"

#include <gtest/gtest.h>

#include "semantic/semantic_helpers.h"

namespace rerev::semantic {
namespace {

using ImportPaths = std::vector<std::string>;

// The result is sorted by byte and free of duplicates, whatever the order in the source: ../b
// comes before ./a because a dot sorts before a slash. An import counts when a from clause or a
// closed call with one literal follows, so import './polyfill' and require('./a' + b) give
// nothing.
TEST(SourceParse, FindsEveryImportForm) {
  struct Case {
    std::string name, content;
    ImportPaths want;
  } cases[] = {
      {"static", "import { a } from './a';\nimport b from \"../b\";", {"../b", "./a"}},
      {"type only", "import type { T } from './types';", {"./types"}},
      {"namespace", "import * as ns from './ns'", {"./ns"}},
      {"re-exports", "export * from './a'\nexport { b } from '../b'\n", {"../b", "./a"}},
      {"side effect only", "import './polyfill';\nimport 'react';", {}},
      {"names over lines", "import {\n  a,\n  b,\n} from './multi';", {"./multi"}},
      {"require", "const x = require( './x' );\nconst y = require(\"y\")", {"./x", "y"}},
      {"dynamic", "const m = await import('./lazy');\nimport(\"./other\")", {"./lazy", "./other"}},
      {"require with expression", "require('./a' + b)", {}},
      {"package and duplicates", "import a from 'react'\nimport b from 'react'\nimport c from './c'", {"./c", "react"}},
      {"no semicolon gap", "import a; from './x'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(semanticParseImports(c.content), c.want) << c.name;
}

TEST(SourceParse, FromGapSpansLinesButNotSemicolons) {
  // The lazy gap stops at the first " from '...'" after the keyword, even lines later.
  EXPECT_EQ(semanticParseImports("export const a = 1\nconst b = 2 from './x'"), ImportPaths{"./x"});
  // The semicolon ends the gap, so the from on the next line no longer belongs to the export.
  EXPECT_EQ(semanticParseImports("export const a = 1;\nconst b = 2 from './x'"), ImportPaths{});
}

struct WantExport {
  // The signature is written in plain text here and hashed when compared.
  std::string key, name, signature;
  int64_t line;
};

// Compares records by position, so the expected list must follow source order. The size check
// comes first and leaves the helper on a mismatch, which keeps the loop inside both lists.
void expectExports(const std::string& content, const std::vector<WantExport>& want) {
  auto got = semanticParseExports(content);
  ASSERT_EQ(got.size(), want.size()) << content;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << content;
    EXPECT_EQ(got[i].name, want[i].name) << content;
    EXPECT_EQ(got[i].hash, semanticHash(want[i].signature)) << content << " " << want[i].key;
    EXPECT_EQ(got[i].line, want[i].line) << content;
  }
}

// What counts as the signature depends on the form: the trimmed parameter text of a function, the
// type annotation with its colon for a value, the text after the name for a class, and the whole
// line for a default export. Initial values and bodies are left out, so limit = 5 has an empty
// signature.
TEST(SourceParse, ExportForms) {
  expectExports("export function run(a: number, b) {\n}", {{"function#run", "run", "a: number, b", 1}});
  expectExports("\nexport async function go ( x ) {}", {{"function#go", "go", "x", 2}});
  expectExports("export const limit = 5", {{"value#limit", "limit", "", 1}});
  expectExports("export const limit: number = 5", {{"value#limit", "limit", ": number", 1}});
  expectExports("export let $x : Map<string, number>", {{"value#$x", "$x", ": Map<string, number>", 1}});
  expectExports("export interface Props {", {{"interface#Props", "Props", "", 1}});
  expectExports("export class Widget extends Base implements X {", {{"class#Widget", "Widget", "extends Base implements X", 1}});
  expectExports("export enum Color {", {{"enum#Color", "Color", "", 1}});
  expectExports("export type Id = string", {{"type#Id", "Id", "", 1}});
  expectExports("export type Box<T> = T", {{"type#Box", "Box", "<T>", 1}});
  expectExports("export default function () {}", {{"default#default", "default", "export default function () {}", 1}});
  // The value pattern comes before the type pattern.
  expectExports("export const enum Color {", {{"value#enum", "enum", "", 1}});
  // The kind test looks for the keyword followed by a blank anywhere on the line.
  expectExports("export interface\tTabbed {", {{"type#Tabbed", "Tabbed", "", 1}});
  // The word class followed by a blank inside the string literal is enough to turn this type into
  // a class.
  expectExports("export type Mixed = 'class ' | 'b'", {{"class#Mixed", "Mixed", "", 1}});
}

// An export must start at the first column, and a function's parameter list must close on the same
// line.
TEST(SourceParse, LinesThatAreNoExport) {
  expectExports("export function open(\n  a: number,\n) {}", {});
  expectExports("  export const indented = 1", {});
  expectExports("const a = 1 // export const b = 2", {});
  expectExports("x\nexport default", {});
  // The carriage return serves as the blank that a bare export default lacks. It is then trimmed
  // from the signature.
  expectExports("x\nexport default\r", {{"default#default", "default", "export default", 2}});
}

// If the trailing carriage return stayed in the signature, a mere change of line endings would
// alter the hashes.
TEST(SourceParse, CarriageReturnsDoNotChangeHashes) {
  auto plain = semanticParseExports("export function a(x: number)\nexport const b: string = ''\nexport class C {");
  auto crlf = semanticParseExports("export function a(x: number)\r\nexport const b: string = ''\r\nexport class C {\r\n");
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(crlf.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plain[i].key, crlf[i].key);
    EXPECT_EQ(plain[i].hash, crlf[i].hash) << plain[i].key;
  }
}

// Repeated keys are not merged. The hashes differ because the second declaration has a type
// annotation.
TEST(SourceParse, SameKeyTwiceGivesTwoRecords) {
  auto got = semanticParseExports("export const a = 1\nexport const a: number = 2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, got[1].key);
  EXPECT_NE(got[0].hash, got[1].hash);
}

// These bytes are not valid UTF-8. Matching and hashing take them as they are, so the parameter
// hashes as the single byte e9.
TEST(SourceParse, BytesThatAreNotUtf8StillMatch) {
  std::string content = "import {\xff\xfe} from './latin';\nexport function f(\xe9) {}";
  EXPECT_EQ(semanticParseImports(content), ImportPaths{"./latin"});
  auto exports = semanticParseExports(content);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].hash, semanticHash("\xe9"));
}

}  // namespace
}  // namespace rerev::semantic
