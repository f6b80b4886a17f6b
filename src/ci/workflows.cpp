#include "ci/workflows.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/workspace_file.h"
#include "common/path.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/workspace_write.h"

namespace rerev::ci {
namespace {

struct WorkflowKind {
  std::string_view kind;
  std::string_view title;
  std::string_view fileName;
  std::string_view jobId;
  std::string_view mainStep;
  std::string_view marker;
};

constexpr std::array<WorkflowKind, 3> kKinds = {{
    {"pr-main", "PR / Main Gate", "ci-pr-main.yml", "pr-main-gate", "Run PR/main gate",
     "# zenk-managed-workflow: pr-main@v1"},
    {"nightly-full", "Nightly Full", "ci-nightly-full.yml", "nightly-full", "Run nightly full validation",
     "# zenk-managed-workflow: nightly-full@v1"},
    {"manual-dispatch", "Manual Dispatch", "ci-manual-dispatch.yml", "manual-dispatch", "Run manual CI validation",
     "# zenk-managed-workflow: manual-dispatch@v1"},
}};

// What killed saves of any managed workflow left in the folder: it is the user's tracked
// folder, where `git add -A` would take them. Listed and removed in the held folder.
void removeStaleSaves(const fs::WorkspaceFolder& folder) {
  for (const auto& k : kKinds) fs::removeStaleTempFiles(folder.file(k.fileName));
}

void removeStaleSaves(const std::string& workspaceRoot) {
  if (auto folder = fs::openWorkspaceFolder(workspaceRoot, ".github/workflows")) removeStaleSaves(*folder);
}

const WorkflowKind* findKind(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

ManagedWorkflowConfig defaultsFor(std::string_view kind) {
  ManagedWorkflowConfig c;
  c.kind = std::string(kind);
  c.pythonVersion = "3.11";
  c.nodeVersion = "20";
  c.workflowDispatch = true;
  if (kind == "pr-main") {
    c.workflowName = "CI PR Main";
    c.runnerLabels = {"ubuntu-latest"};
    c.goVersion = "1.25";
    c.mainCommand = "bash scripts/ci/run_pr_gate.sh all";
  } else if (kind == "nightly-full") {
    c.workflowName = "CI Nightly Full";
    c.runnerLabels = {"self-hosted", "linux"};
    c.scheduleCron = "0 3 * * *";
    c.mainCommand = "bash scripts/ci/run_nightly_full.sh";
  } else {
    c.workflowName = "CI Manual Dispatch";
    c.runnerLabels = {"ubuntu-latest"};
    c.mainCommand = "bash scripts/ci/run_manual_dispatch.sh";
  }
  return c;
}

// A field written unquoted on one line: a line break in it would start a new YAML line.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// A YAML double-quoted scalar: backslashes doubled, quotes escaped, and every character
// a reader would not keep as it stands (control characters, the C1 range, Unicode's
// line and paragraph separators, the byte order mark, non-characters) as an escape, so
// no value can leave its quotes or its line, or be refused. A byte that is no UTF-8 is
// written as U+FFFD, since a YAML text holds only characters.
std::string yamlQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, char32_t r, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    const char32_t r = utf8::decode(s, i, width);
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
          out += "\\x";
          hex(out, r, 2);
        } else if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) {
          out += "\\u";
          hex(out, r, 4);
        } else if (r == utf8::kRuneError && width == 1) {
          utf8::append(out, utf8::kRuneError);
        } else {
          out.append(s.substr(i, width));
        }
    }
    i += width;
  }
  out += '"';
  return out;
}

// Whether `s` written unquoted reads back as the same text in every YAML reader
// (YAML 1.1 as well as 1.2): it begins with a letter, holds only letters, digits,
// blanks and "_./()+-", does not end in a blank, and is none of the words YAML 1.1
// reads as a boolean or null. Anything else is written quoted; so is the empty name,
// which would read as null.
bool plainYamlScalarKeepsText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front())) || s.back() == ' ') return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
        std::string_view(" _./()+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  static constexpr std::array<std::string_view, 9> kWords = {"y",     "n",  "yes", "no",  "true",
                                                             "false", "on", "off", "null"};
  const std::string lower = toLower(s);
  return std::find(kWords.begin(), kWords.end(), lower) == kWords.end();
}

// The workflow's name as a YAML scalar: plain where that reads back as written, else
// double-quoted.
std::string yamlName(std::string_view name) {
  return plainYamlScalarKeepsText(name) ? std::string(name) : yamlQuote(name);
}

// The text of a double-quoted (escapes decoded) or single-quoted ('' for a quote) YAML
// scalar that takes up the whole value, or that a comment follows; nullopt for a value
// that is no such scalar (a plain one, or quotes that do not close on the line).
std::optional<std::string> unquotedYamlScalar(std::string_view v) {
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return std::nullopt;
  const char quote = v.front();
  std::string out;
  size_t i = 1;
  auto hexValue = [&](size_t at, size_t digits) -> std::optional<char32_t> {
    if (at + digits > v.size()) return std::nullopt;
    char32_t r = 0;
    for (size_t k = at; k < at + digits; ++k) {
      const char c = v[k];
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
      if (d < 0) return std::nullopt;
      r = r * 16 + static_cast<char32_t>(d);
    }
    return r;
  };
  for (;;) {
    if (i >= v.size()) return std::nullopt;
    const char c = v[i];
    if (c == quote) {
      if (quote == '\'' && i + 1 < v.size() && v[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    if (quote == '\'' || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    const char e = v[i + 1];
    i += 2;
    static constexpr std::string_view kFrom = "0abtnvfre \"/\\\t";
    static constexpr std::string_view kTo = std::string_view("\0\a\b\t\n\v\f\r\x1b \"/\\\t", 14);
    if (size_t at = kFrom.find(e); at != std::string_view::npos) {
      out += kTo[at];
      continue;
    }
    char32_t r = 0;
    if (e == 'N') {
      r = 0x85;
    } else if (e == '_') {
      r = 0xA0;
    } else if (e == 'L') {
      r = 0x2028;
    } else if (e == 'P') {
      r = 0x2029;
    } else {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0) return std::nullopt;
      auto code = hexValue(i, digits);
      if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
      r = *code;
      i += digits;
    }
    utf8::append(out, r);
  }
  // After the closing quote: nothing, or blanks and then a comment.
  const std::string_view rest = v.substr(i);
  const size_t next = rest.find_first_not_of(" \t");
  if (next != std::string_view::npos && (next == 0 || rest[next] != '#')) return std::nullopt;
  return out;
}

std::string renderRunnerLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return "ubuntu-latest";
  if (labels.size() == 1) return oneLine(labels[0]);
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += yamlQuote(trimSpace(labels[i]));
  }
  return out + "]";
}

// The readers name only ASCII characters, and what they take between them is a negated
// class or ".": matched byte by byte (Latin-1), they take the same spans of a UTF-8 text
// as matching by characters would, and a byte that is no valid UTF-8 (a file saved in
// Latin-1) stays inside its line's value instead of ending the match; the JSON writer
// turns such a byte into U+FFFD.
RE2::Options readerOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The first capture of `pattern` in `text`, or nullopt.
std::optional<std::string> firstCapture(const RE2& pattern, const std::string& text) {
  std::string capture;
  if (!RE2::PartialMatch(text, pattern, &capture)) return std::nullopt;
  return capture;
}

// The first top-level name line's value; a quoted one (as the renderer writes a name
// that would not read back plain) comes without its quotes and escapes.
std::string detectWorkflowName(const std::string& text) {
  static const RE2 kName(R"((?m)^name:\s*(.+)$)", readerOptions());
  std::string value = trimSpace(firstCapture(kName, text).value_or(""));
  if (auto unquoted = unquotedYamlScalar(value)) return std::move(*unquoted);
  return value;
}

// strings.Trim(s, "\"'").
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::vector<std::string>> parseRunnerLabels(const std::string& text) {
  static const RE2 kRunsOn(R"((?m)^\s*runs-on:\s*([^\n]+)$)", readerOptions());
  auto found = firstCapture(kRunsOn, text);
  if (!found) return std::nullopt;
  std::string value = trimSpace(*found);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::vector<std::string> labels;
    std::string_view inner = std::string_view(value).substr(1, value.size() - 2);
    size_t start = 0;
    for (;;) {
      size_t comma = inner.find(',', start);
      labels.push_back(trimQuotes(trimSpace(inner.substr(start, comma - start))));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return labels;
  }
  return std::vector<std::string>{trimQuotes(value)};
}

std::string parseScalar(const RE2& pattern, const std::string& text) {
  return trimSpace(firstCapture(pattern, text).value_or(""));
}

bool matches(const RE2& pattern, const std::string& text) { return RE2::PartialMatch(text, pattern); }

std::string workflowsDir(const std::string& workspaceRoot) { return path::join({workspaceRoot, ".github", "workflows"}); }

bool hasWorkflowExtension(std::string_view name) {
  std::string lower = toLower(name);
  return hasSuffix(lower, ".yml") || hasSuffix(lower, ".yaml");
}

}  // namespace

std::string renderManagedWorkflowYAML(const ManagedWorkflowConfig& config) {
  const WorkflowKind* kind = findKind(config.kind);
  std::string jobId = kind != nullptr ? std::string(kind->jobId) : "manual-dispatch";
  std::string mainStep = kind != nullptr ? std::string(kind->mainStep) : "Run manual CI validation";
  std::string out;
  auto line = [&](int indent, std::string_view text) {
    out.append(static_cast<size_t>(indent), ' ');
    out.append(text);
    out.push_back('\n');
  };
  line(0, kind != nullptr ? kind->marker : "");
  line(0, "name: " + yamlName(config.workflowName));
  line(0, "");
  line(0, "on:");
  if (config.kind == "pr-main") {
    if (config.pullRequest.value_or(true)) line(2, "pull_request:");
    if (config.pushMain.value_or(true)) {
      line(2, "push:");
      line(4, R"(branches: ["main"])");
    }
  }
  if (config.kind == "nightly-full" && !isBlank(config.scheduleCron)) {
    line(2, "schedule:");
    line(4, "- cron: " + yamlQuote(config.scheduleCron));
  }
  if (config.workflowDispatch) line(2, "workflow_dispatch:");
  line(0, "");
  line(0, "jobs:");
  line(2, jobId + ":");
  line(4, "runs-on: " + renderRunnerLabels(config.runnerLabels));
  line(4, "env:");
  line(6, "ZENK_DATABASE_URL: ${{ secrets.ZENK_DATABASE_URL }}");
  line(6, "ZENK_MOCK_AUTH_TOKEN: ${{ secrets.ZENK_MOCK_AUTH_TOKEN }}");
  line(6, "ZENK_GITHUB_TOKEN: ${{ secrets.ZENK_GITHUB_TOKEN }}");
  line(4, "steps:");
  line(6, "- uses: actions/checkout@v6");
  line(6, "- uses: actions/setup-python@v6");
  line(8, "with:");
  line(10, "python-version: " + yamlQuote(config.pythonVersion));
  if (!isBlank(config.goVersion)) {
    line(6, "- uses: actions/setup-go@v6");
    line(8, "with:");
    line(10, "go-version: " + yamlQuote(config.goVersion));
  }
  line(6, "- uses: actions/setup-node@v6");
  line(8, "with:");
  line(10, "node-version: " + yamlQuote(config.nodeVersion));
  line(6, "- name: Install Python deps");
  line(8, "run: python -m pip install --upgrade pip && pip install -r requirements.txt");
  line(6, "- name: " + mainStep);
  line(8, "run: " + oneLine(config.mainCommand));
  if (config.kind == "nightly-full") {
    line(6, "- name: Upload nightly artifacts");
    line(8, "if: always()");
    line(8, "uses: actions/upload-artifact@v4");
    line(8, "with:");
    line(10, "name: nightly-full-artifacts");
    line(10, "path: |");
    line(12, ".artifacts/*");
    line(12, ".stress/**");
  }
  return out;
}

std::optional<ManagedWorkflowConfig> parseManagedWorkflow(const std::string& kindName, const std::string& text) {
  const WorkflowKind* kind = findKind(kindName);
  if (kind == nullptr || text.find(kind->marker) == std::string::npos) return std::nullopt;
  static const RE2 kPython(R"(python-version:\s*["']?([^\n"']+)["']?)", readerOptions());
  static const RE2 kNode(R"(node-version:\s*["']?([^\n"']+)["']?)", readerOptions());
  static const RE2 kGo(R"(go-version:\s*["']?([^\n"']+)["']?)", readerOptions());
  static const RE2 kDispatch(R"((?m)^\s*workflow_dispatch:\s*$)", readerOptions());
  static const RE2 kPullRequest(R"((?m)^\s*pull_request:\s*$)", readerOptions());
  static const RE2 kPush(R"((?m)^\s*push:\s*$)", readerOptions());
  static const RE2 kCron(R"(cron:\s*["']([^"']+)["'])", readerOptions());

  ManagedWorkflowConfig c = defaultsFor(kind->kind);
  if (std::string name = detectWorkflowName(text); !name.empty()) c.workflowName = name;
  if (auto labels = parseRunnerLabels(text)) c.runnerLabels = std::move(*labels);
  if (std::string v = parseScalar(kPython, text); !v.empty()) c.pythonVersion = v;
  if (std::string v = parseScalar(kNode, text); !v.empty()) c.nodeVersion = v;
  // The Go step is optional: a managed file without one has no Go version.
  c.goVersion = parseScalar(kGo, text);
  c.workflowDispatch = matches(kDispatch, text);
  if (kind->kind == "pr-main") {
    c.pullRequest = matches(kPullRequest, text);
    c.pushMain = matches(kPush, text) && text.find(R"(branches: ["main"])") != std::string::npos;
  }
  if (kind->kind == "nightly-full") c.scheduleCron = parseScalar(kCron, text);
  RE2 mainCommand(R"((?m)- name:\s*)" + RE2::QuoteMeta(kind->mainStep) + R"(\s*\n\s*run:\s*([^\n]+)$)",
                  readerOptions());
  if (auto command = firstCapture(mainCommand, text)) c.mainCommand = trimSpace(*command);
  return c;
}

Result<std::string> saveManagedWorkflowConfig(const std::string& workspaceRoot, const ManagedWorkflowConfig& config) {
  const WorkflowKind* kind = findKind(config.kind);
  if (kind == nullptr) return fail("unknown workflow kind: " + config.kind);
  // Never through a link a clone brought in: not at the file, and not at ".github" or its
  // "workflows" folder. The new text is complete in a file of its own before it replaces
  // the old one, so a failed or killed save leaves the earlier file as it was.
  REREV_ASSIGN_OR_RETURN(auto file,
                         fs::prepareWorkspaceWrite(workspaceRoot, ".github/workflows/" + std::string(kind->fileName), 0755));
  // What killed saves left beside the file goes first.
  removeStaleSaves(file.folder());
  struct stat existing {};
  const mode_t mode =
      ::fstatat(file.folderFd(), file.name().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)
          ? existing.st_mode & 07777
          : 0644;
  REREV_RETURN_IF_ERROR(fs::writeFileAtomic(file, renderManagedWorkflowYAML(config), mode));
  return path::join({workflowsDir(workspaceRoot), kind->fileName});
}

Result<WorkflowDashboardState> discoverWorkflowDashboardState(const std::string& workspaceRoot) {
  std::string dir = workflowsDir(workspaceRoot);
  std::map<std::string, std::string> candidates;  // exact name -> path
  // Listed from the folder held open below the root, and each file read below the
  // root: a folder swapped for a link to another place shows none of that place's
  // names, and is listed inside or counts as one that cannot be listed.
  std::optional<fs::WorkspaceFolder> root;
  if (auto opened = fs::openWorkspaceFolder(workspaceRoot, "")) root.emplace(std::move(*opened));
  if (root) {
    if (auto folder = fs::openWorkspaceFolderToRead(*root, ".github/workflows")) {
      removeStaleSaves(*folder);
      if (auto entries = fs::readDirAt(folder->fd(), dir)) {
        for (const auto& e : *entries) {
          if (e.isDir() || !hasWorkflowExtension(e.name)) continue;
          candidates[e.name] = path::join({dir, e.name});
        }
      }
    }
  }
  auto readCandidate = [&](const std::string& name, const std::string& file) {
    return fs::readWorkspaceFileIn(*root, ".github/workflows/" + name, file, fs::kWorkspaceStateReadLimit);
  };
  WorkflowDashboardState state;
  for (const auto& kind : kKinds) {
    ManagedWorkflowSummary s;
    s.kind = std::string(kind.kind);
    s.title = std::string(kind.title);
    s.relativePath = ".github/workflows/" + std::string(kind.fileName);
    s.absolutePath = path::join({dir, kind.fileName});
    s.config = defaultsFor(kind.kind);
    auto it = candidates.find(std::string(kind.fileName));
    if (it == candidates.end()) {
      s.presence = "missing";
      s.workflowName = s.config.workflowName;
    } else {
      REREV_ASSIGN_OR_RETURN(auto text, readCandidate(it->first, it->second));
      if (auto parsed = parseManagedWorkflow(s.kind, text)) {
        s.presence = "managed";
        s.managed = true;
        s.config = std::move(*parsed);
        s.workflowName = s.config.workflowName;
      } else {
        s.presence = "external";
        s.workflowName = detectWorkflowName(text);
      }
    }
    state.managedWorkflows.push_back(std::move(s));
  }
  for (const auto& [name, file] : candidates) {
    bool managedName = false;
    for (const auto& kind : kKinds) managedName = managedName || name == kind.fileName;
    if (managedName) continue;
    REREV_ASSIGN_OR_RETURN(auto text, readCandidate(name, file));
    state.externalWorkflows.push_back({".github/workflows/" + name, file, detectWorkflowName(text)});
  }
  return state;
}

Result<bool> deleteWorkflowFile(const std::string& given) {
  if (isBlank(given)) return false;
  std::string cleaned = path::clean(given);
  std::string folder = path::dir(cleaned);
  if (!hasWorkflowExtension(path::base(cleaned)) || path::base(folder) != "workflows" ||
      path::base(path::dir(folder)) != ".github") {
    return fail("refusing to delete " + cleaned + ": not a workflow file in a .github/workflows folder");
  }
  // Removed from the ".github/workflows" folder opened below the folder that holds
  // ".github", never through a link that leads elsewhere.
  const std::string root = path::dir(path::dir(folder));
  removeStaleSaves(root);
  return fs::removeWorkspaceFile(root, ".github/workflows/" + path::base(cleaned));
}

}  // namespace rerev::ci
