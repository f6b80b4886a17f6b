// The merge driver as git runs it (one process per file) beside `git merge-file -p` on
// the same three sides, measured alternately in one loop so that both see the same
// machine: a 3-line file, a clean merge of a 2 MB JavaScript-like file, clean structured
// merges of a 2 MB JSON and a 2 MB YAML document (decoded, merged key by key, written and
// read back), and a 10.9 MB one whose sides change the same line (the driver then ends in
// git's own text merge, after the diffs and the learned patterns, and records the pending
// conflict); and a 2 KB package.json merged as a document with a new structured-sync
// database beside a 2 KB text file merged by lines, the per-file cost of many small files.
// Counters: driverMs and gitMs are means per run, ratio is driverMs / gitMs. On the
// 3-line file, childrenMs is the driver's own three git children (the top-level look-up
// and both diffs) started together without the driver, and floorRatio is childrenMs /
// gitMs: the share of the figure that is the machine starting processes, which no work
// inside the driver can take away.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/process_group.h"
#include "common/subprocess.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

// A line of minified-looking JavaScript, different for every i.
std::string jsLine(int i) {
  return "function f" + std::to_string(i) + "(a,b){var c=a*" + std::to_string(i % 97) +
         "+b;if(c>" + std::to_string(i % 13) + "){return g(c,\"k" + std::to_string(i) + "\")}return null};\n";
}

std::string jsFile(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += jsLine(i);
  return s;
}

std::string replaceLine(std::string text, int line, const std::string& with) {
  size_t at = 0;
  for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
  size_t end = text.find('\n', at);
  return text.replace(at, end - at, with);
}

struct Sides {
  std::string base, ours, theirs;
};

// A document of `bytes` with one entry a key, each a small object; `line` writes entry i,
// with the number `n` in it.
template <class Line>
Sides documentSides(size_t bytes, const std::string& open, const std::string& close, Line line) {
  auto doc = [&](int oursN, int theirsN) {
    std::string s = open;
    for (int i = 0; s.size() < bytes; ++i) s += line(i, i == 100 ? oursN : i == 20000 ? theirsN : i);
    return s + close;
  };
  return Sides{doc(100, 20000), doc(-1, 20000), doc(100, -2)};
}

Sides jsonSides(size_t bytes) {
  return documentSides(bytes, "{\n", "  \"zz\": null\n}\n", [](int i, int n) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%06d", i);
    return std::string("  \"") + key + "\": {\"name\": \"entry " + std::to_string(i) +
           "\", \"n\": " + std::to_string(n) + ", \"on\": true},\n";
  });
}

Sides yamlSides(size_t bytes) {
  return documentSides(bytes, "", "", [](int i, int n) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%06d", i);
    return std::string(key) + ":\n    n: " + std::to_string(n) + "\n    name: entry " + std::to_string(i) +
           "\n    on: true\n";
  });
}

class DriverVsGit {
 public:
  DriverVsGit(Sides sides, std::string path) : sides_(std::move(sides)), path_(std::move(path)) {
    repo_.commitFile(path_, sides_.base, "base");
    ::setenv("ZENK_DATABASE_URL", db_.file("sync.db").c_str(), 1);
  }

  // One driver run and one git run, each on freshly written sides.
  void once(double& driverMs, double& gitMs, int& driverCode, int& gitCode) {
    writeSides();
    // A structured file's merged result becomes its canonical content, which the same
    // base would then not match: every run starts from a database without the file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove(db_.file(std::string("sync.db") + suffix).c_str());
    driverMs += timed({REREV_BINARY, "merge-driver", "--file-path", path_, "b.tmp", "o.tmp", "t.tmp"}, driverCode);
    writeSides();
    gitMs += timed({"git", "merge-file", "-p", "o.tmp", "b.tmp", "t.tmp"}, gitCode);
  }

  // The git children a line merge of the driver runs, started together as it starts them.
  double childrenOnce() const {
    writeSides();
    rerev::RunOptions opts;
    opts.dir = repo_.root();
    auto start = std::chrono::steady_clock::now();
    rerev::ProcessGroup group(rerev::Context::background());
    std::vector<size_t> ids{
        group.start({"git", "rev-parse", "--show-toplevel"}, opts),
        group.start({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "b.tmp",
                     "o.tmp"},
                    opts),
        group.start({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "b.tmp",
                     "t.tmp"},
                    opts)};
    for (size_t id : ids) (void)group.wait(id);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void writeSides() const {
    repo_.write("b.tmp", sides_.base);
    repo_.write("o.tmp", sides_.ours);
    repo_.write("t.tmp", sides_.theirs);
  }
  double timed(const std::vector<std::string>& argv, int& code) const {
    rerev::RunOptions opts;
    opts.dir = repo_.root();
    auto start = std::chrono::steady_clock::now();
    auto r = rerev::runProcess(rerev::Context::background(), argv, opts);
    auto end = std::chrono::steady_clock::now();
    code = r ? 0 : r.error().exitCode();
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

  Sides sides_;
  std::string path_;
  rerev::testing::GitRepo repo_ = rerev::testing::GitRepo::create();
  rerev::testing::TempDir db_;
};

void sideBySide(benchmark::State& state, Sides sides, int wantDriver, int wantGit, bool withChildren = false,
                const std::string& path = "app.js") {
  DriverVsGit pair(std::move(sides), path);
  double driverMs = 0, gitMs = 0, childrenMs = 0;
  int runs = 0;
  for (auto _ : state) {
    int driverCode = -1, gitCode = -1;
    pair.once(driverMs, gitMs, driverCode, gitCode);
    if (withChildren) childrenMs += pair.childrenOnce();
    ++runs;
    if (driverCode != wantDriver || gitCode != wantGit) {
      state.SkipWithError(("unexpected exit codes: driver " + std::to_string(driverCode) + ", git " +
                           std::to_string(gitCode))
                              .c_str());
      break;
    }
  }
  if (runs == 0) return;
  state.counters["driverMs"] = driverMs / runs;
  state.counters["gitMs"] = gitMs / runs;
  state.counters["ratio"] = gitMs > 0 ? driverMs / gitMs : 0;
  if (withChildren) {
    state.counters["childrenMs"] = childrenMs / runs;
    state.counters["floorRatio"] = gitMs > 0 ? childrenMs / gitMs : 0;
  }
}

void BM_ThreeLineFile(benchmark::State& state) {
  sideBySide(state, Sides{"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n"}, 0, 0, /*withChildren=*/true);
}
BENCHMARK(BM_ThreeLineFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// A 2 KB package.json whose sides change different keys, merged as a document with a
// new structured-sync database (its file made, its tables created, the fence and the
// canonical update written), beside a 2 KB text file merged by lines: the figures a
// merge over many small managed files pays per file.
Sides packageJsonSides() {
  auto doc = [](const std::string& dep5, const std::string& lint) {
    std::string s = "{\n  \"name\": \"demo\",\n  \"version\": \"1.0.0\",\n  \"scripts\": {\n    \"build\": \"tsc\",\n" +
                    lint + "    \"test\": \"jest\"\n  },\n  \"dependencies\": {\n";
    for (int i = 0; i < 60; ++i) {
      char line[64];
      std::snprintf(line, sizeof(line), "    \"dep-%03d\": \"%s\"%s\n", i,
                    i == 5 ? dep5.c_str() : ("^" + std::to_string(i % 9) + "." + std::to_string(i % 7) + ".0").c_str(),
                    i == 59 ? "" : ",");
      s += line;
    }
    return s + "  }\n}\n";
  };
  return Sides{doc("^5.5.0", ""), doc("^9.9.9", ""), doc("^5.5.0", "    \"lint\": \"eslint .\",\n")};
}

Sides smallTextSides() {
  std::string base;
  for (int i = 0; i < 70; ++i) base += "line " + std::to_string(i) + " of a small text file\n";
  return Sides{base, replaceLine(base, 6, "ours"), replaceLine(base, 61, "theirs")};
}

void BM_SmallPackageJson(benchmark::State& state) {
  sideBySide(state, packageJsonSides(), 0, 0, false, "package.json");
}
BENCHMARK(BM_SmallPackageJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_SmallTextFile(benchmark::State& state) { sideBySide(state, smallTextSides(), 0, 0, false, "notes.txt"); }
BENCHMARK(BM_SmallTextFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_CleanTwoMegabyteFile(benchmark::State& state) {
  std::string base = jsFile(2 << 20);
  sideBySide(state,
             Sides{base, replaceLine(base, 100, "var ours=1;"), replaceLine(base, 20000, "var theirs=2;")}, 0, 0);
}
BENCHMARK(BM_CleanTwoMegabyteFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CleanTwoMegabyteJson(benchmark::State& state) {
  sideBySide(state, jsonSides(2 << 20), 0, 0, false, "data.json");
}
BENCHMARK(BM_CleanTwoMegabyteJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CleanTwoMegabyteYaml(benchmark::State& state) {
  sideBySide(state, yamlSides(2 << 20), 0, 0, false, "data.yaml");
}
BENCHMARK(BM_CleanTwoMegabyteYaml)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ConflictedElevenMegabyteFile(benchmark::State& state) {
  std::string base = jsFile(10900000);
  // Two edits of one line that are not the same replace (ours also deletes the next
  // line), so the line merge gives up and git's text merge leaves markers.
  std::string ours = replaceLine(replaceLine(base, 5001, ""), 5000, "var ours=1;");
  std::string theirs = replaceLine(base, 5000, "var theirs=2;");
  sideBySide(state, Sides{base, ours, theirs}, 1, 1);
}
BENCHMARK(BM_ConflictedElevenMegabyteFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
