/*
 * Merges two edited versions of a text line by line against their common base. Each side is diffed
 * against the base with git, the hunks are read into ops, mergeOps combines both sides' ops and
 * settles overlaps, and applyOpsToBase replays the outcome on the base. Op positions are 1-based
 * base lines throughout, except that an insert's start is the line it follows, 0 being the top of
 * the file. Apart from that path, mergeTextFallback has git merge the three texts itself and, when
 * git fails, puts both sides one after the other. Where one side must win, autoAdoptWinner picks
 * it from the local-first setting or from commit times.
 */
#include "merge/line_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <functional>
#include <optional>
#include <set>

#include "common/env.h"
#include "common/file_ops.h"
#include "common/huge_pages.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/process_env.h"
#include "common/propagate.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "git/runner.h"
#include "merge/local_first.h"
#include "merge/settled_parts.h"
#include "codecs/split_lines.h"

namespace rerev::merge {
namespace {

// "@@ -a[,b] +c[,d] @@" at the start of a line.
bool parseHunkHeader(std::string_view line, int64_t& oldStart, int64_t& oldCount, int64_t& newStart,
                     int64_t& newCount) {
  // The cursor i is shared by both lambdas, so the calls must follow the header's own order. The
  // outputs are filled along the way and mean something only when the result is true.
  size_t i = 0;
  auto blanks = [&](bool required) {
    size_t s = i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    return !required || i > s;
  };
  auto number = [&](int64_t& out, bool& present) {
    size_t s = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    present = i > s;
    if (!present) return false;
    auto v = parseInt(line.substr(s, i - s));
    // A run of digits that parseInt refuses counts as 0; the header is still accepted.
    out = v ? *v : 0;
    return true;
  };
  if (!line.starts_with("@@")) return false;
  i = 2;
  if (!blanks(true) || i >= line.size() || line[i] != '-') return false;
  ++i;
  bool present = false;
  if (!number(oldStart, present)) return false;
  bool oldCountPresent = false;
  if (i < line.size() && line[i] == ',') {
    ++i;
    if (!number(oldCount, oldCountPresent)) return false;
  }
  if (!blanks(true) || i >= line.size() || line[i] != '+') return false;
  ++i;
  if (!number(newStart, present)) return false;
  bool newCountPresent = false;
  if (i < line.size() && line[i] == ',') {
    ++i;
    if (!number(newCount, newCountPresent)) return false;
  }
  if (!blanks(true) || !line.substr(i).starts_with("@@")) return false;
  // A unified diff leaves out a count of 1, so "@@ -5 +5,2 @@" reads as one old line and two new
  // ones. Start 0 names no line, hence a count of 0 there.
  if (!oldCountPresent) oldCount = oldStart == 0 ? 0 : 1;
  if (!newCountPresent) newCount = newStart == 0 ? 0 : 1;
  return true;
}

// An op with the side it came from, "ours" or "theirs"; the source is empty for an insert combined
// from both.
struct Tagged {
  MergeOp op;
  std::string source;
};

int64_t spanEnd(const MergeOp& op) { return op.kind == "insert" ? op.start : op.start + op.oldCount - 1; }
int64_t anchorOf(const MergeOp& op) { return op.kind == "insert" ? op.start : op.start - 1; }

// Everything from the pattern's last '*' on gives way to the six X's mkstemp needs at the end of
// its template. On success the caller owns the file and has to unlink it; on failure after
// creation it is already removed.
Result<std::string> writeTemp(std::string_view pattern, const Lines& lines) {
  std::string tmpl = path::join({fs::tempDir(), std::string(pattern)});
  size_t star = tmpl.rfind('*');
  tmpl = tmpl.substr(0, star) + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(pathError("create", tmpl, errno));
  std::string data = joinLines(lines);
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // errno is saved first, because close and unlink may overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return std::unexpected(pathError("write", tmpl, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(pathError("close", tmpl, err));
  }
  return tmpl;
}

}  // namespace

std::string joinLines(const Lines& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  std::string out;
  // Reserving the full size first means the appends below never move the buffer the huge page
  // advice was given for.
  out.reserve(n);
  adviseHugePages(out.data(), out.capacity());
  for (const auto& l : lines) out += l;
  return out;
}

std::vector<MergeOp> parseDiffOps(std::string_view diffText) {
  std::vector<MergeOp> ops;
  bool open = false;
  bool lastAdded = false;
  MergeOp cur;
  for (std::string_view line : codecs::splitLineViews(diffText)) {
    // The feed is cut so that headers and notes compare plainly; added lines get it back below.
    if (line.ends_with('\n')) line.remove_suffix(1);
    int64_t os = 0, oc = 0, ns = 0, nc = 0;
    if (parseHunkHeader(line, os, oc, ns, nc)) {
      if (open) ops.push_back(std::move(cur));
      cur = MergeOp{};
      cur.kind = (oc == 0 && nc > 0) ? "insert" : (nc == 0 && oc > 0) ? "delete" : "replace";
      cur.start = os;
      cur.oldCount = oc;
      open = true;
      lastAdded = false;
      continue;
    }
    // Lines before the first hunk are skipped; without this the "+++" file header would be taken
    // for an added line.
    if (!open) continue;
    // An added line keeps everything after the "+", a carriage return included, so
    // CRLF files stay CRLF. git's note after it ("\ No newline at end of file") says
    // that it is the side's last line and has no line feed: it stays without one.
    if (line.starts_with('+')) {
      cur.addLines.push_back(std::string(line.substr(1)) + "\n");
      lastAdded = true;
      continue;
    }
    // The same note can follow a removed line, where it speaks of the base. lastAdded is false
    // then, so the added lines keep their feeds.
    if (line.starts_with('\\') && lastAdded && !cur.addLines.empty()) {
      cur.addLines.back().pop_back();
      // An added line with neither text nor feed is no line at all, so it is dropped.
      if (cur.addLines.back().empty()) cur.addLines.pop_back();
    }
    lastAdded = false;
  }
  if (open) ops.push_back(std::move(cur));
  return ops;
}

// -U0 leaves out context lines, so a hunk's header gives exactly the base lines it changes. The
// --no-ext-diff and --no-textconv options keep a user's configuration from replacing the plain
// diff that parseDiffOps reads.
git::GitCommand diffOpsCommand(const std::string& basePath, const std::string& otherPath) {
  return git::GitCommand{
      "", {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", basePath, otherPath}};
}

Result<std::vector<MergeOp>> diffOpsFromRun(const Result<RunResult>& run, const RunResult& partial) {
  if (run) return parseDiffOps(run->out);
  // git diff --no-index exits with 1 when the files differ. The run then counts as an error, and
  // its output is found in partial.
  if (run.error().is(ErrorKind::kExit) && run.error().exitCode() == 1) return parseDiffOps(partial.out);
  return std::unexpected(run.error());
}

Result<std::vector<MergeOp>> getDiffOps(const std::string& basePath, const std::string& otherPath,
                                        const git::GitRunner& git) {
  RunResult partial;
  auto r = git(Context::background(), diffOpsCommand(basePath, otherPath), &partial);  // driver: git waits, no call
  return diffOpsFromRun(r, partial);
}

Result<std::vector<MergeOp>> getDiffOpsFromLines(const Lines& base, const Lines& other) {
  REREV_ASSIGN_OR_RETURN(auto b, writeTemp("zenk-merge-base-*", base));
  auto o = writeTemp("zenk-merge-mod-*", other);
  if (!o) {
    ::unlink(b.c_str());
    return std::unexpected(o.error());
  }
  // The result is held, error or not, until both temporary files are gone.
  auto ops = getDiffOps(b, *o);
  ::unlink(b.c_str());
  ::unlink(o->c_str());
  return ops;
}

bool opsReproduce(const Lines& base, const std::vector<MergeOp>& ops, const Lines& other) {
  size_t b = 0, o = 0;
  auto copyBaseTo = [&](size_t end) {
    for (; b < end; ++b, ++o) {
      if (o >= other.size() || other[o] != base[b]) return false;
    }
    return true;
  };
  for (const MergeOp& op : ops) {
    const int64_t before = op.kind == "insert" ? op.start : op.start - 1;
    // Ops must come in ascending order and stay inside the base; one that reaches back before the
    // lines already passed fails the check.
    if (before < static_cast<int64_t>(b) || before > static_cast<int64_t>(base.size())) return false;
    if (!copyBaseTo(static_cast<size_t>(before))) return false;
    if (op.kind != "insert") {
      if (op.oldCount < 0 || op.oldCount > static_cast<int64_t>(base.size() - b)) return false;
      b += static_cast<size_t>(op.oldCount);
    }
    for (const std::string& added : op.addLines) {
      if (o >= other.size()) return false;
      const std::string& line = other[o++];
      // An added line "x" with a feed still matches when the other side's very last line is "x"
      // without one.
      bool lastWithoutNewline = o == other.size() && !line.ends_with('\n') && added.size() == line.size() + 1 &&
                                added.starts_with(line) && added.back() == '\n';
      if (line != added && !lastWithoutNewline) return false;
    }
  }
  return copyBaseTo(base.size()) && o == other.size();
}

// Expects both sides' ops against the same base. An overlap that may not be settled gives no ops
// and a reason instead. The coverage and winner callbacks run at most once each, and only if an
// overlap needs them.
MergedOps mergeOps(const std::vector<MergeOp>& ours, const std::vector<MergeOp>& theirs,
                   const MergeOpsContext& context, const std::function<bool()>& coverage) {
  // 1. Tag and drop inserts seen before.
  std::vector<Tagged> tagged;
  std::set<std::string> seenInserts;
  auto add = [&](const std::vector<MergeOp>& ops, const char* side) {
    for (const auto& op : ops) {
      if (op.kind == "insert") {
        // The key joins place and text, so the same insert made by both sides stays once, tagged
        // "ours" because that side is added first. Equal deletes and replaces are not filtered
        // here; they meet as overlaps in step 3.
        std::string key = std::to_string(op.start) + ":" + joinLines(op.addLines);
        if (!seenInserts.insert(key).second) continue;
      }
      tagged.push_back(Tagged{op, side});
    }
  };
  add(ours, "ours");
  add(theirs, "theirs");
  // 2. One insert per anchor, after the other ops.
  std::vector<Tagged> list;
  // The groups point into tagged, which must not grow from here on.
  std::map<int64_t, std::vector<const Tagged*>> inserts;
  for (const auto& t : tagged) {
    if (t.op.kind == "insert") {
      inserts[t.op.start].push_back(&t);
    } else {
      list.push_back(t);
    }
  }
  for (auto& [start, group] : inserts) {
    // Blocks that differ only in the line feed after the last line are one insert at the
    // end of the file, and the side that left that line without one has its way, as
    // where the other side made no insert there.
    std::vector<const Tagged*> distinct;
    std::map<std::string, size_t> texts;
    for (const Tagged* t : group) {
      std::string text = joinLines(t->op.addLines);
      bool feedAtEnd = text.ends_with('\n');
      if (feedAtEnd) text.pop_back();
      auto [at, added] = texts.emplace(std::move(text), distinct.size());
      if (added) {
        distinct.push_back(t);
      } else if (!feedAtEnd) {
        // The block without the feed takes the other's slot, so the order of the blocks does not
        // change.
        distinct[at->second] = t;
      }
    }
    if (distinct.size() == 1) {
      list.push_back(*distinct[0]);
      continue;
    }
    Tagged combined{MergeOp{"insert", start, 0, {}}, ""};
    for (size_t i = 0; i < distinct.size(); ++i) {
      if (i > 0) {
        // A block that ended its side's file without a line feed is no longer last.
        Lines& lines = combined.op.addLines;
        if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += '\n';
        combined.op.addLines.push_back("\n");
      }
      for (const auto& l : distinct[i]->op.addLines) combined.op.addLines.push_back(l);
    }
    list.push_back(std::move(combined));
  }
  // 3. Overlaps.
  std::vector<bool> dropped(list.size(), false);
  std::vector<MergedOps::Settled> settled;
  std::optional<bool> covered;
  std::string winner = context.winner;
  for (size_t a = 0; a < list.size(); ++a) {
    if (dropped[a]) continue;
    for (size_t b = a + 1; b < list.size(); ++b) {
      if (dropped[b]) continue;
      const MergeOp& A = list[a].op;
      const MergeOp& B = list[b].op;
      if (spanEnd(B) < A.start || spanEnd(A) < B.start) continue;
      if (!covered) covered = coverage ? coverage() : false;
      // Two replaces of exactly the same base lines may be settled by the winner rule alone; any
      // other overlap also needs coverage to say yes, and a missing callback counts as no.
      bool sameReplace = A.kind == "replace" && B.kind == "replace" && A.start == B.start && A.oldCount == B.oldCount;
      if (!*covered && !sameReplace) return MergedOps{{}, "baseline_overlap_between_ops"};
      // 4. The winner rule.
      if (winner.empty()) winner = context.resolveWinner ? context.resolveWinner() : "theirs";
      // The first op goes only when the second bears the winning side's tag. A combined insert has
      // no tag, so as the second op it never displaces the first. A winner other than "ours" is
      // treated as "theirs".
      bool dropA;
      if (winner == "ours") {
        dropA = list[b].source == "ours";
      } else if (list[a].source == "theirs") {
        dropA = false;
      } else {
        dropA = list[b].source == "theirs";
      }
      // The survivor's side is the side kept; an insert combined from both sides that
      // outlives another op keeps that op's opposite.
      const Tagged& kept = dropA ? list[b] : list[a];
      const Tagged& lost = dropA ? list[a] : list[b];
      std::string keptSide = kept.source;
      if (keptSide.empty()) keptSide = lost.source == "ours" ? "theirs" : "ours";
      // Only the shared base lines are recorded: spans 4 to 7 and 6 to 9 give 6 to 7.
      settled.push_back(MergedOps::Settled{std::max(A.start, B.start), std::min(spanEnd(A), spanEnd(B)), keptSide});
      if (dropA) {
        dropped[a] = true;
        // The first op is gone, so it must not knock out later ones. When the second is dropped
        // instead, the first goes on to meet the rest.
        break;
      }
      dropped[b] = true;
    }
  }
  MergedOps out;
  out.settled = std::move(settled);
  // Replaces and deletes come out ahead of inserts, not in order of position; applyOpsToBase sorts
  // by place and relies on this order for ties.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!dropped[i]) out.ops.push_back(std::move(list[i].op));
  }
  return out;
}

// Works from the bottom of the file up, so an edit never shifts the lines that the remaining ops
// refer to. The ops must not overlap.
Lines applyOpsToBase(const Lines& base, const std::vector<MergeOp>& ops) {
  Lines out = base;
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return anchorOf(ops[x]) > anchorOf(ops[y]); });
  auto clampIndex = [&](int64_t i) { return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(out.size()))); };
  for (size_t idx : order) {
    const MergeOp& op = ops[idx];
    if (op.kind == "delete" || op.kind == "replace") {
      // Ops reaching past the end of the base touch only the lines that exist.
      size_t from = clampIndex(op.start - 1);
      size_t to = clampIndex(op.start - 1 + op.oldCount);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to));
      if (op.kind == "replace") {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(from), op.addLines.begin(), op.addLines.end());
      }
    } else if (op.kind == "insert") {
      size_t at = clampIndex(op.start);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), op.addLines.begin(), op.addLines.end());
    }
  }
  // Only a side's last line lacks a line feed, so only the file's last line may: one that
  // the ops left with a line after it gets it back rather than running into that line.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (!out[i].ends_with('\n')) out[i] += '\n';
  }
  return out;
}

// The author time, in seconds, of the last commit on ref that touched the file, or 0 when it
// cannot be had. --literal-pathspecs keeps characters such as '*' in a file name from acting as a
// pattern.
int64_t getFileCommitTimestamp(std::string_view workspaceRoot, std::string_view ref, std::string_view filePath,
                               const git::GitRunner& git) {
  auto r = git(Context::background(),  // the merge driver's run: git waits for it, no call does
               git::GitCommand{
                   std::string(workspaceRoot),
                   {"--literal-pathspecs", "log", "-1", "--format=%at", std::string(ref), "--", std::string(filePath)}},
               nullptr);
  if (!r) return 0;
  auto v = parseInt(trimSpace(r->out));
  return v ? *v : 0;
}

// git merge exports a GITHEAD_ variable named after each commit being merged. With several of them
// no single one can be called theirs, so the answer is empty, as it is with none.
std::string mergedCommitFromEnvironment() {
  constexpr std::string_view kPrefix = "GITHEAD_";
  std::string found;
  int count = 0;
  for (const std::string& name : processEnvNames()) {
    if (!name.starts_with(kPrefix)) continue;
    std::string_view id = std::string_view(name).substr(kPrefix.size());
    // Object ids are 40 hex digits with SHA-1 and 64 with SHA-256.
    if (id.size() != 40 && id.size() != 64) continue;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    found = std::string(id);
    ++count;
  }
  return count == 1 ? found : std::string();
}

ConflictLabels conflictLabelsFromEnvironment(std::string_view theirsBranch, int markerSize) {
  ConflictLabels labels{"HEAD", "base", "theirs", markerSize};
  std::string commit = mergedCommitFromEnvironment();
  // The variable's value is the name the commit was merged under, which says more in a marker than
  // the id. The branch passed in serves when it is blank, and the plain word "theirs" when both
  // are.
  std::string mergedAs = commit.empty() ? std::string() : trimSpace(envValue(("GITHEAD_" + commit).c_str()));
  if (!mergedAs.empty()) {
    labels.theirs = mergedAs;
  } else if (!isBlank(theirsBranch)) {
    labels.theirs = trimSpace(theirsBranch);
  }
  return labels;
}

std::string resolveAutoAdoptWinner(std::string_view workspaceRoot, std::string_view filePath,
                                   std::string_view theirsBranch, const git::GitRunner& git) {
  return autoAdoptWinner(workspaceRoot, filePath, theirsBranch, git).side;
}

// Local-first mode decides before any git call. Otherwise the side whose last commit to the file
// is newer wins. Equal known times go to ours, but when nothing can be compared (no ref, no path,
// neither time known) the default is theirs.
AutoAdoptWinner autoAdoptWinner(std::string_view workspaceRoot, std::string_view filePath,
                                std::string_view theirsBranch, const git::GitRunner& git) {
  const AutoAdoptWinner byDefault{"theirs", kWhyByDefault};
  if (isMergeLocalFirstActive(workspaceRoot)) return AutoAdoptWinner{"ours", kWhyLocalFirst};
  std::string ref;
  // The first value that is not blank wins, the environment ahead of the caller's branch; the
  // GITHEAD_ variables are tried last.
  for (const std::string& candidate : {envValue("GIT_MERGE_HEAD"), envValue("MERGE_HEAD"), std::string(theirsBranch)}) {
    if (!isBlank(candidate)) {
      ref = candidate;
      break;
    }
  }
  if (ref.empty()) ref = mergedCommitFromEnvironment();
  if (ref.empty()) return byDefault;
  if (isBlank(workspaceRoot) || isBlank(filePath)) return byDefault;
  // A ref git would read as an option is no ref.
  if (ref.starts_with('-')) return byDefault;
  int64_t ours = getFileCommitTimestamp(workspaceRoot, "HEAD", filePath, git);
  int64_t theirs = getFileCommitTimestamp(workspaceRoot, ref, filePath, git);
  if (ours == 0 && theirs == 0) return byDefault;
  // A side without a known commit time (a ref git does not know, a file it never
  // committed there) loses to the side with one, and the line says why.
  if (theirs == 0) return AutoAdoptWinner{"ours", kWhyTheirsTimeUnknown};
  if (ours == 0) return AutoAdoptWinner{"theirs", kWhyOursTimeUnknown};
  if (theirs > ours) return AutoAdoptWinner{"theirs", kWhyMoreRecent};
  return AutoAdoptWinner{"ours", ours > theirs ? kWhyMoreRecent : kWhyEquallyRecent};
}

TextMerge mergeWithGit(const Lines& base, const Lines& ours, const Lines& theirs, const git::GitRunner& git,
                       const ConflictLabels& labels) {
  TextMerge out;
  std::vector<std::string> files;
  // Removes the files made so far, so it also serves when the second or third cannot be written.
  auto cleanup = [&] {
    for (const auto& f : files) ::unlink(f.c_str());
  };
  for (auto [pattern, lines] : {std::pair{"zenk-merge-file-base-*", &base}, std::pair{"zenk-merge-file-ours-*", &ours},
                                std::pair{"zenk-merge-file-theirs-*", &theirs}}) {
    auto f = writeTemp(pattern, *lines);
    if (!f) {
      cleanup();
      out.ok = false;
      out.failure = f.error().text();
      return out;
    }
    files.push_back(*f);
  }
  // The markers name the sides as git's own merge would, not the temporary files.
  std::vector<std::string> args = {"merge-file", "-p", "-L", labels.ours, "-L", labels.base, "-L", labels.theirs};
  if (labels.markerSize > 0) args.push_back("--marker-size=" + std::to_string(labels.markerSize));
  // The files were written as base, ours, theirs, but merge-file takes ours, base, theirs. With -p
  // the result goes to standard output rather than into the ours file.
  args.insert(args.end(), {files[1], files[0], files[2]});
  RunResult partial;
  auto r = git(Context::background(),  // the merge driver's run: git waits for it, no call does
               git::GitCommand{"", std::move(args), OutputMode::kCombined}, &partial);
  cleanup();
  if (r) {
    out.text = std::move(r->out);
    return out;
  }
  // merge-file exits with the number of conflicts, capped at 127, so these codes still come with a
  // merged text; other errors mean there is none.
  if (r.error().is(ErrorKind::kExit) && r.error().exitCode() >= 1 && r.error().exitCode() <= 127) {
    out.text = std::move(partial.out);
    // The markers are as long as git was asked for (a conflict-marker-size of 3 writes
    // "<<< HEAD"), seven characters by default.
    const std::string opener(labels.markerSize > 0 ? static_cast<size_t>(labels.markerSize) : 7, '<');
    out.conflict = out.text.find(opener) != std::string::npos;
    return out;
  }
  out.ok = false;
  out.failure = r.error().text();
  return out;
}

// ZENK_MERGE_ORDER decides when it holds a known value. Otherwise ours leads unless theirs is over
// about one and a half times as long: with 5 lines in ours the limit is 15 / 2 = 7, so 7 lines in
// theirs keep ours first and 8 do not.
bool composesOursFirst(const Lines& ours, const Lines& theirs) {
  std::string order = toLower(trimSpace(envValue("ZENK_MERGE_ORDER")));
  if (order == "theirs_first") return false;
  if (order == "ours_first") return true;
  return static_cast<int64_t>(3 * ours.size() / 2) >= static_cast<int64_t>(theirs.size());
}

Lines composeBothSides(const Lines& ours, const Lines& theirs) {
  if (!ours.empty() && !theirs.empty()) {
    // Equal sides are kept once; the joined texts are compared, so how they are cut into lines
    // does not matter.
    if (joinLines(ours) == joinLines(theirs)) return ours;
    bool oursFirst = composesOursFirst(ours, theirs);
    const Lines& first = oursFirst ? ours : theirs;
    const Lines& second = oursFirst ? theirs : ours;
    Lines out = first;
    // The first side's last line may lack its line feed: it is no longer the file's last.
    if (!out.back().ends_with('\n')) out.back() += '\n';
    out.push_back("\n");
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  if (!ours.empty()) return ours;
  return theirs;
}

TextMerge mergeTextFallback(std::string_view workspaceRoot, const Lines& base, const Lines& ours, const Lines& theirs,
                            const git::GitRunner& git, const ConflictLabels& labels) {
  // In local-first mode ours is taken whole and reported without a conflict; git is not run and
  // theirs is not looked at.
  if (isMergeLocalFirstActive(workspaceRoot)) return TextMerge{joinLines(ours), false, true, true};
  auto merged = mergeWithGit(base, ours, theirs, git, labels);
  if (merged.ok) return merged;
  // Both sides whole, so that nothing of either is lost; but no merge, so a conflict.
  TextMerge composed{joinLines(composeBothSides(ours, theirs)), true, true};
  // git's error travels along with the composed text, so the caller can tell this from a merge git
  // made.
  composed.failure = std::move(merged.failure);
  // The same rule composeBothSides applied, so the flag agrees with the order in the text.
  composed.oursFirst = composesOursFirst(ours, theirs);
  return composed;
}

}  // namespace rerev::merge
