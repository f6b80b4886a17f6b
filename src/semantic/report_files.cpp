#include "semantic/report_files.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/file_ops.h"
#include "common/path.h"
#include "common/propagate.h"
#include "common/text.h"
#include "common/workspace_write.h"
#include "semantic/semantic_helpers.h"

namespace rerev::semantic {

std::string semanticMarkdown(const SemanticAnalysisResult& result) {
  std::vector<std::string> lines = {"# Repository Knowledge Tree",
                                    "",
                                    "Status: " + result.status,
                                    "Architecture status: " + result.architectureStatus,
                                    "",
                                    "## Tasks"};
  for (const auto& [id, status] : result.taskStatuses) {
    lines.push_back(fmt::format("- {}: {} ({} breaking, {} critical)", id, status.semanticStatus,
                                status.semanticConflictCounts.breaking, status.semanticConflictCounts.critical));
  }
  return join(lines, "\n");
}

namespace {

// The report folders made and held open, never outside the workspace: a ".zenk" or a
// report folder that a clone brought in as a link, or that is swapped for one while the
// reports are written, must not carry the writes elsewhere. A report file that is
// itself a link is replaced by the new report, never written through.
// An empty root is the working directory, below which the joined report paths lie. The
// cache folder comes first: a run that cannot make it leaves no tree folder behind.
struct ReportFolders {
  std::optional<fs::WorkspaceFolder> cache;
  std::optional<fs::WorkspaceFolder> tree;
};

Result<ReportFolders> prepareReportFolders(const std::string& workspaceRoot, bool withCache) {
  const std::string root = workspaceRoot.empty() ? std::string(".") : workspaceRoot;
  ReportFolders folders;
  if (withCache) {
    REREV_ASSIGN_OR_RETURN(auto cache, fs::makeWorkspaceFolder(root, ".zenk/cache/semantic", 0755));
    folders.cache.emplace(std::move(cache));
  }
  REREV_ASSIGN_OR_RETURN(auto tree, fs::makeWorkspaceFolder(root, ".zenk/knowledge-tree", 0755));
  folders.tree.emplace(std::move(tree));
  return folders;
}

struct ExportPaths {
  std::string markdown, html, graph;
};

ExportPaths exportPaths(const std::string& workspaceRoot, const std::string& taskId) {
  ExportPaths p;
  const std::string treeDir = path::join({workspaceRoot, ".zenk", "knowledge-tree"});
  std::string stem = taskId.empty() ? std::string("repository-map") : "task-impact-" + taskId;
  p.markdown = path::join({treeDir, stem + ".md"});
  p.html = path::join({treeDir, stem + ".html"});
  p.graph = path::join({treeDir, "dependency-graph.json"});
  return p;
}

// The export's files in the held tree folder.
struct ExportFiles {
  fs::FileTarget markdown, html, graph;
};

ExportFiles exportFiles(const fs::WorkspaceFolder& tree, const ExportPaths& paths) {
  return {tree.file(path::base(paths.markdown)), tree.file(path::base(paths.html)),
          tree.file(path::base(paths.graph))};
}

Status writeText(const fs::FileTarget& file, std::string_view text) { return semanticWriteFile(file, text); }

std::string summaryPage(const std::string& markdown) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zenk Knowledge Tree</title></head>"
         "<body><pre>" + htmlEscape(markdown) + "</pre></body></html>";
}

// The Markdown and HTML summaries of an export.
Status writeSummaries(const ExportFiles& paths, const SemanticAnalysisResult& result) {
  std::string markdown = semanticMarkdown(result);
  REREV_RETURN_IF_ERROR(writeText(paths.markdown, markdown));
  return writeText(paths.html, summaryPage(markdown));
}

// Puts the graph back into the result on every way out.
struct GraphOut {
  SemanticAnalysisResult& result;
  SemanticGraphSnapshot graph;
  explicit GraphOut(SemanticAnalysisResult& r) : result(r), graph(std::move(r.graph)) { r.graph = {}; }
  ~GraphOut() { result.graph = std::move(graph); }
};

}  // namespace

Result<std::string> semanticReportHead(const SemanticAnalysisResult& result) {
  REREV_ASSIGN_OR_RETURN(auto head, json::toText(result, 2));
  // The graph is the report's last member: its text takes the place of the empty
  // stand-in, one level deeper.
  const std::string_view graphKey = "\"graph\": ";
  size_t at = head.rfind(graphKey);
  if (at == std::string::npos) return fail("semantic report: graph member missing");
  head.resize(at + graphKey.size());
  return head;
}

namespace {

// Writes every report file; `reportText` comes in holding the report's head and is
// left holding the whole report, `graphText` the text of the graph file.
Status persist(const std::string& workspaceRoot, const SemanticTaskList& tasks, const SemanticAnalysisResult& result,
               GraphText& text, std::string& graphText, std::string& reportText) {
  REREV_ASSIGN_OR_RETURN(auto folders, prepareReportFolders(workspaceRoot, true));
  const fs::WorkspaceFolder& cacheDir = *folders.cache;
  REREV_RETURN_IF_ERROR(semanticWriteJson(cacheDir.file("task-snapshots.json"), tasks));

  REREV_RETURN_IF_ERROR(text.write(result.graph, graphText, reportText));
  reportText.append("\n}");

  // The two big files, tens of megabytes each for a large workspace, are written side
  // by side, the small summaries with the smaller graph file, each to a file of its own
  // beside its target. They then replace their targets one by one, in the order a
  // plain write of each would: the report, the summaries, the graph file. The first
  // that fails ends the run, and the files after it keep what they held.
  const ExportFiles paths = exportFiles(*folders.tree, exportPaths(workspaceRoot, ""));
  std::string markdown = semanticMarkdown(result);
  std::string page = summaryPage(markdown);
  using Staged = Result<fs::StagedFile>;
  std::optional<Staged> markdownFile, pageFile, graphFile;
  auto stageRest = [&] {
    markdownFile.emplace(fs::StagedFile::stage(paths.markdown, markdown, 0644));
    pageFile.emplace(fs::StagedFile::stage(paths.html, page, 0644));
    graphFile.emplace(fs::StagedFile::stage(paths.graph, graphText, 0644));
  };
  std::thread restWriter;
  try {
    restWriter = std::thread(stageRest);
  } catch (const std::system_error&) {
    stageRest();
  }
  Staged reportFile = fs::StagedFile::stage(cacheDir.file("latest-report.json"), reportText, 0644);
  if (restWriter.joinable()) restWriter.join();
  for (Staged* file : {&reportFile, &*markdownFile, &*pageFile, &*graphFile}) {
    if (!*file) return fail(std::move(file->error()));
    REREV_RETURN_IF_ERROR((*file)->commit());
  }
  return ok();
}

// The report's head with the graph taken out of `result` meanwhile.
Result<std::string> headWithoutGraph(SemanticAnalysisResult& result) {
  GraphOut out(result);
  return semanticReportHead(result);
}

}  // namespace

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                SemanticAnalysisResult& result) {
  REREV_ASSIGN_OR_RETURN(auto head, headWithoutGraph(result));
  GraphText text;
  std::string graphText;
  return persist(workspaceRoot, tasks, result, text, graphText, head);
}

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const std::shared_ptr<SemanticAnalysisResult>& result, GraphText& text) {
  REREV_ASSIGN_OR_RETURN(auto head, headWithoutGraph(*result));
  return semanticPersistArtifacts(workspaceRoot, tasks, result, text, std::move(head));
}

Status semanticPersistArtifacts(const std::string& workspaceRoot, const SemanticTaskList& tasks,
                                const std::shared_ptr<SemanticAnalysisResult>& result, GraphText& text,
                                std::string reportHead) {
  // The texts are written into the memory of those kept from earlier runs.
  std::string graphText = text.takeBuffer();
  std::string reportText = text.takeBuffer();
  reportText.append(reportHead);
  REREV_RETURN_IF_ERROR(persist(workspaceRoot, tasks, *result, text, graphText, reportText));
  text.keep(std::shared_ptr<const SemanticGraphSnapshot>(result, &result->graph), std::move(graphText),
            std::move(reportText));
  return ok();
}

Result<SemanticExportResult> semanticExportKnowledgeTree(const std::string& workspaceRoot,
                                                         const SemanticAnalysisResult& result,
                                                         const std::string& taskId) {
  if (taskId.find('/') != std::string::npos || taskId.find('\\') != std::string::npos) {
    return fail(fmt::format("invalid task id {}: it must not contain a path separator", quote(taskId)));
  }
  ExportPaths paths = exportPaths(workspaceRoot, taskId);
  REREV_ASSIGN_OR_RETURN(auto folders, prepareReportFolders(workspaceRoot, false));
  const ExportFiles files = exportFiles(*folders.tree, paths);
  REREV_RETURN_IF_ERROR(writeSummaries(files, result));
  REREV_RETURN_IF_ERROR(semanticWriteJson(files.graph, result.graph));
  return SemanticExportResult{paths.markdown, paths.html, paths.graph};
}

}  // namespace rerev::semantic
