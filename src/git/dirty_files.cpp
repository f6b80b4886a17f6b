#include "git/dirty_files.h"

#include <algorithm>
#include <unordered_set>

#include "common/file_ops.h"
#include "common/file_replace.h"
#include "common/workspace_file.h"
#include "common/workspace_write.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "git/pull_analysis.h"
#include "git/ref_guard.h"
#include "git/runner.h"
#include "git/worktree_path.h"

namespace rerev::git {
namespace {

// The names git printed, each once: a name git quotes (non-ASCII bytes, quotes) is taken
// as the name itself, as the lists of changed and unmerged files take it, so that the
// same file is the same path in all of them.
void appendLines(const std::string& output, std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  for (auto& p : gitPathListFromOutput(output)) {
    if (!seen.insert(p).second) continue;
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<std::string> dirtyTrackedFiles(const Context& ctx, const std::string& workspaceRoot, const GitRunner& git) {
  // Standard output only: a warning on stderr must never be taken for a path.
  std::string unstaged;
  std::string staged;
  // A diff that fails lists no files: nothing is then taken for dirty work.
  ignoreFailure(gitStdoutAllowFailure(ctx, workspaceRoot, {"diff", "--name-only"}, unstaged, git));
  ignoreFailure(gitStdoutAllowFailure(ctx, workspaceRoot, {"diff", "--cached", "--name-only"}, staged, git));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  appendLines(unstaged, seen, out);
  appendLines(staged, seen, out);
  return out;
}

namespace {

// One answer of `git cat-file --batch` for the name `asked`, read from `out` at `pos`
// (moved past it): the blob's bytes, or nullopt for a name git has no blob for.
Result<std::optional<std::string>> takeBatchAnswer(const std::string& out, size_t& pos, const std::string& asked) {
  for (std::string_view none : {" missing\n", " ambiguous\n"}) {
    if (out.compare(pos, asked.size(), asked) == 0 && out.compare(pos + asked.size(), none.size(), none) == 0) {
      pos += asked.size() + none.size();
      return std::optional<std::string>();
    }
  }
  // "<object id> <type> <size>\n<bytes>\n"
  size_t eol = out.find('\n', pos);
  if (eol == std::string::npos) return fail("git cat-file answered without a header for " + quote(asked));
  std::vector<std::string> header = split(std::string_view(out).substr(pos, eol - pos), " ");
  std::optional<int64_t> size = header.size() == 3 ? parseInt(header[2]) : std::nullopt;
  if (!size || *size < 0 || out.size() - (eol + 1) < static_cast<size_t>(*size) + 1) {
    return fail("git cat-file answered a header it did not follow for " + quote(asked));
  }
  size_t start = eol + 1;
  pos = start + static_cast<size_t>(*size) + 1;
  if (header[1] != "blob") return std::optional<std::string>();
  return std::optional<std::string>(out.substr(start, static_cast<size_t>(*size)));
}

}  // namespace

Result<std::vector<std::optional<std::string>>> filesBytesAtRef(const Context& ctx, const std::string& workspaceRoot,
                                                                const std::string& ref,
                                                                const std::vector<std::string>& paths,
                                                                const GitRunner& git) {
  REREV_RETURN_IF_ERROR(checkRefArgument(ref));
  std::vector<std::optional<std::string>> bytes;
  bytes.reserve(paths.size());
  for (size_t first = 0; first < paths.size(); first += kBytesAtRefBatch) {
    const size_t end = std::min(paths.size(), first + kBytesAtRefBatch);
    // NUL-separated names (-z): a path may hold a line feed.
    GitCommand cmd{workspaceRoot, {"cat-file", "--batch", "-z"}, OutputMode::kSeparate, {}, std::string()};
    for (size_t i = first; i < end; ++i) {
      *cmd.stdinData += ref + ":" + paths[i];
      cmd.stdinData->push_back('\0');
    }
    RunResult partial;
    auto run = git(ctx, cmd, &partial);
    if (!run) return fail(gitRunError(cmd.args, run.error(), partial.out + partial.err));
    size_t pos = 0;
    for (size_t i = first; i < end; ++i) {
      REREV_ASSIGN_OR_RETURN(auto one, takeBatchAnswer(run->out, pos, ref + ":" + paths[i]));
      bytes.push_back(std::move(one));
    }
  }
  return bytes;
}

std::optional<std::string> fileBytesAtRef(const Context& ctx, const std::string& workspaceRoot, const std::string& ref,
                                          const std::string& path, const GitRunner& git) {
  if (!checkRefArgument(ref)) return std::nullopt;
  auto r = gitBytesAllowFailure(ctx, workspaceRoot, {"show", ref + ":" + path}, git);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> dirtyFileMatchingTarget(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef, const std::string& path,
                                                   const GitRunner& git) {
  auto target = fileBytesAtRef(ctx, workspaceRoot, targetRef, path, git);
  if (!target) return std::nullopt;
  if (!fileBytesAtRef(ctx, workspaceRoot, oursRef, path, git)) return std::nullopt;
  auto file = worktreeFilePath(workspaceRoot, path);
  if (!file) return std::nullopt;
  auto current = fs::readWorkspaceFile(workspaceRoot, *file);
  if (!current || *current != *target) return std::nullopt;
  return target;
}

NormalizedDirtyFiles normalizeIdempotentDirtyFiles(const Context& ctx, const std::string& workspaceRoot, const std::string& oursRef,
                                                   const std::string& targetRef,
                                                   const std::unordered_set<std::string>& keep, const GitRunner& git) {
  NormalizedDirtyFiles result;
  for (const auto* ref : {&oursRef, &targetRef}) {
    if (auto st = checkRefArgument(*ref); !st) {
      result.err = std::move(st.error());
      return result;
    }
  }
  for (const auto& p : dirtyTrackedFiles(ctx, workspaceRoot, git)) {
    if (keep.contains(p)) continue;
    auto target = dirtyFileMatchingTarget(ctx, workspaceRoot, oursRef, targetRef, p, git);
    if (!target) continue;
    // One file is reset: its name is never read as a pattern (":(top)" is the whole tree).
    if (auto r = gitOutput(ctx, workspaceRoot, {"--literal-pathspecs", "checkout", oursRef, "--", p}, git); !r) {
      result.err = std::move(r.error());
      return result;
    }
    result.files.push_back(NormalizedDirtyFile{p, std::move(*target)});
  }
  return result;
}

void restoreNormalizedDirtyFiles(const std::string& workspaceRoot, const std::vector<NormalizedDirtyFile>& files) {
  for (const auto& f : files) {
    // The restore puts back the user's own file: replaced whole with its mode kept, and
    // never through a link, nor into a folder a link leads outside the workspace.
    if (!worktreeFilePath(workspaceRoot, f.path)) continue;
    auto file = fs::prepareWorkspaceWrite(workspaceRoot, f.path, 0755);
    if (!file) continue;
    ignoreFailure(fs::replaceFileKeepingMode(*file, f.targetContent));
  }
}

}  // namespace rerev::git
