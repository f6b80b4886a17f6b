// JSON layer throughput: parse + decode of a 4 MiB request line, and encoding of a
// 4 MiB result, in MB/s (bytes_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "common/record.h"
#include "common/record_stream.h"
#include "rpc/core/params.h"
#include "rpc/core/request.h"

namespace {

using rerev::json::field;

// Serves both directions: parseAndDecode fills it from a request line, and BM_EncodeDocumentResult
// writes it out. The names in fields() are the JSON keys, so they must match the ones
// documentLine() puts into its params.
struct DocumentParams {
  std::string workspaceRoot;
  std::string filePath;
  std::string content;
  static constexpr auto fields() {
    using R = DocumentParams;
    return rerev::json::Fields{field("workspaceRoot", &R::workspaceRoot), field("filePath", &R::filePath),
                               field("content", &R::content)};
  }
};

// BM_EncodeHunksResult fills this by position, as in Hunk{i * 10, 2, i * 10 + 1, 3}, so reordering
// the members would silently change what is encoded.
struct Hunk {
  int64_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  static constexpr auto fields() {
    using R = Hunk;
    return rerev::json::Fields{field("oldStart", &R::oldStart), field("oldCount", &R::oldCount),
                               field("newStart", &R::newStart), field("newCount", &R::newCount)};
  }
};

struct HunkParams {
  std::string workspaceRoot;
  std::vector<Hunk> hunks;
  static constexpr auto fields() {
    using R = HunkParams;
    return rerev::json::Fields{field("workspaceRoot", &R::workspaceRoot), field("hunks", &R::hunks)};
  }
};

// The envelope for the tree route only. The params are missing here because parseTreeAndDecode
// decodes them separately, and the id stays a Value since JSON-RPC allows both numbers and
// strings.
struct Request {
  std::string jsonrpc;
  rerev::json::Value id;
  std::string method;
  static constexpr auto fields() {
    using R = Request;
    return rerev::json::Fields{field("jsonrpc", &R::jsonrpc), field("id", &R::id), field("method", &R::method)};
  }
};

// 4,194,304 - 1,024 = 4,193,280 bytes. The builders below aim at nine tenths of it, 3,773,952
// bytes, which leaves room for escapes, separators and the envelope.
constexpr size_t kSize = 4 * 1024 * 1024 - 1024;

// Repeats one 65-byte line and stops before the target would be reached. Its quotes, tab and line
// break must be escaped in JSON, so each line takes at least four bytes more once encoded.
std::string sourceText() {
  std::string line = "  const value = compute(\"name\", 42) + other; // <tag> & more\tend\n";
  std::string content;
  while (content.size() + line.size() < kSize * 9 / 10) content += line;
  return content;
}

std::string documentLine() {
  rerev::json::Value params = {{"workspaceRoot", "/work/repo"}, {"filePath", "src/a.ts"}, {"content", sourceText()}};
  rerev::json::Value req = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "render.getDiffHunks"}, {"params", params}};
  return *rerev::json::encode(req);
}

// Each hunk is also encoded on its own into probe, which is there only to measure the size.
// Separators and envelope are not counted, so the finished line is somewhat longer than probe.
std::string hunksLine() {
  rerev::json::Value hunks = rerev::json::Value::array();
  std::string probe;
  int64_t i = 0;
  while (probe.size() < kSize * 9 / 10) {
    rerev::json::Value h = {{"oldStart", i * 10}, {"oldCount", 2}, {"newStart", i * 10 + 1}, {"newCount", 3}};
    probe += *rerev::json::encode(h);
    hunks.push_back(std::move(h));
    ++i;
  }
  rerev::json::Value params = {{"workspaceRoot", "/work/repo"}, {"hunks", hunks}};
  // The method name can be anything, because the resolver in parseAndDecode never looks at it.
  rerev::json::Value req = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "x"}, {"params", params}};
  return *rerev::json::encode(req);
}

// The daemon's road: the line is read once, the params going straight into the
// record of the method's handler, which then takes it.
template <class P>
void parseAndDecode(benchmark::State& state, const std::string& line) {
  // Gives the same answer for any method: a handler route whose params are decoded as P. This is
  // how P selects the record the line is read into.
  const rerev::rpc::RouteResolver resolver = [](std::string_view) {
    rerev::rpc::Route route;
    route.kind = rerev::rpc::Route::Kind::kHandler;
    route.params = &rerev::rpc::makeDecodedParams<P>;
    return route;
  };
  for (auto _ : state) {
    auto req = rerev::rpc::decodeRoutedRequest(line, resolver);
    // Declared inside the loop so that each pass starts from an empty record and cannot reuse the
    // memory of the one before.
    P scratch;
    auto params = rerev::rpc::routeRecord(req->params(), scratch);
    if (!params) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(*params);
  }
  // Counts the whole line, envelope included, so the rates of both routes are comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// For comparison: the whole line built as a value tree, then decoded from it.
template <class P>
void parseTreeAndDecode(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    rerev::json::MemberSpan span;
    auto v = rerev::json::parseWithSpan(line, "params", &span);
    Request req;
    P params;
    (void)rerev::json::fromValue(*v, req);
    (void)rerev::json::fromValue((*v)["params"], params);
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_ParseDecodeDocument(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the line is built once, outside the timed loop.
  static const std::string line = documentLine();
  parseAndDecode<DocumentParams>(state, line);
}
BENCHMARK(BM_ParseDecodeDocument)->Unit(benchmark::kMillisecond);

void BM_ParseDecodeHunks(benchmark::State& state) {
  static const std::string line = hunksLine();
  parseAndDecode<HunkParams>(state, line);
}
BENCHMARK(BM_ParseDecodeHunks)->Unit(benchmark::kMillisecond);

// hunksLine() gives the same text on every call, so this and BM_ParseDecodeHunks differ only in
// the decoding route.
void BM_ParseTreeDecodeHunks(benchmark::State& state) {
  static const std::string line = hunksLine();
  parseTreeAndDecode<HunkParams>(state, line);
}
BENCHMARK(BM_ParseTreeDecodeHunks)->Unit(benchmark::kMillisecond);

void BM_EncodeDocumentResult(benchmark::State& state) {
  DocumentParams doc{"/work/repo", "src/a.ts", sourceText()};
  // The encoded size is known only after encoding. Every pass encodes the same record, so the last
  // size holds for all of them.
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = rerev::json::toText(doc);
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeDocumentResult)->Unit(benchmark::kMillisecond);

void BM_EncodeHunksResult(benchmark::State& state) {
  std::vector<Hunk> hunks;
  for (int64_t i = 0; hunks.size() < 60000; ++i) hunks.push_back(Hunk{i * 10, 2, i * 10 + 1, 3});
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = rerev::json::toText(hunks);
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeHunksResult)->Unit(benchmark::kMillisecond);

}  // namespace



namespace {
// Builds the tree without filling any record, so the distance to BM_ParseTreeDecodeHunks is
// roughly the cost of decoding from the tree. Destroying v falls inside the loop and is timed too.
void BM_ParseOnlyHunks(benchmark::State& state) {
  static const std::string line = hunksLine();
  for (auto _ : state) {
    auto v = rerev::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseOnlyHunks)->Unit(benchmark::kMillisecond);
}  // namespace
BENCHMARK_MAIN();
