/*
 * Wraps a CI server's REST routes. The public calls build their URL from escaped parts and hand it
 * to ciRequest, which encodes the body, sends it, turns a bad status into an error and decodes the
 * answer. Listing and deleting make one exchange. Reporting may make up to three, in a fixed
 * order: the report first, and after its success the evidence and the comment, which go to a
 * second server. No state is kept between calls.
 */
#include "ci/run_client.h"

#include <nlohmann/json.hpp>

#include "common/propagate.h"
#include "common/record.h"
#include "common/text.h"

namespace rerev::ci {
namespace {

// Writes the high four bits, then the low four: '/' is 0x2F and becomes "%2F". The parameter is
// unsigned so that a byte beyond ASCII cannot shift to a negative index into the table.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string withoutTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// How much of an error answer's body its error text shows: a server's message fits,
// and a body of megabytes does not become the text of an error and of its log records.
constexpr size_t kErrorBodyShown = 4096;

// The body of an error answer as its error text carries it: trimmed, and past
// kErrorBodyShown bytes cut at a character's start, with the length it had.
std::string errorBodyText(std::string_view body) {
  std::string text = trimSpace(body);
  if (text.size() <= kErrorBodyShown) return text;
  // text[cut] is the first byte left out. If it continues a UTF-8 character, the cut moves back to
  // that character's lead byte: a three-byte character starting at 4095 is dropped whole and 4095
  // bytes stay.
  size_t cut = kErrorBodyShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (cut; " + std::to_string(text.size()) + " bytes in all)";
}

// One exchange with the server; the answer decoded as its JSON object.
Result<json::Value> ciRequest(HttpClient& client, const std::string& method, const std::string& url,
                              const std::string& token, const json::Value* body) {
  // A null body pointer leaves the request without a body, which differs from sending a JSON null.
  HttpRequest request{method, url, token, std::nullopt};
  if (body != nullptr) {
    REREV_ASSIGN_OR_RETURN(auto text, json::encode(*body));
    request.body = std::move(text);
  }
  REREV_ASSIGN_OR_RETURN(auto response, client.send(request));
  if (response.status < 200 || response.status > 299) {
    return fail(method + " " + urlForMessages(url) + " failed (" + std::to_string(response.status) +
                "): " + errorBodyText(response.body));
  }
  // A success without content, such as a 204, would not parse as JSON, so it counts as an empty
  // object.
  if (isBlank(response.body)) return json::Value::object();
  if (auto parsed = json::parse(response.body); parsed && (parsed->is_object() || parsed->is_null())) {
    json::numbersToFloat(*parsed);
    return std::move(*parsed);
  }
  // Reached by text that is not JSON and by JSON that is an array or scalar: the answer [1,2]
  // becomes {"value": "[1,2]"}, so callers still get an object.
  return json::Value{{"value", response.body}};
}

// Only the test ignores blanks; a text that passes it is sent untrimmed.
json::Value textOrNull(const std::string& s) { return isBlank(s) ? json::Value() : json::Value(s); }

std::string repoPath(const std::string& base, const std::string& owner, const std::string& repo) {
  return withoutTrailingSlashes(base) + "/api/repos/" + urlPath(owner) + "/" + urlPath(repo);
}

}  // namespace

std::string urlPath(std::string_view part) {
  std::string trimmed = trimSpace(part);
  if (trimmed == ".") return "%2E";
  if (trimmed == "..") return "%2E%2E";
  std::string out;
  out.reserve(trimmed.size());
  // Works on bytes, so each byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9".
  // Parts must come unescaped, since "%" is itself escaped and "a%2Fb" would become "a%252Fb".
  for (unsigned char c : trimmed) {
    bool plain = c > 0x20 && c < 0x7f && c != '/' && c != '%' && c != '?' && c != '#' && c != '"' && c != '<' &&
                 c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Unlike urlPath this does not trim, and it escapes "&", "=" and "+", which would otherwise split
// or alter the query: "a b&c" becomes "a%20b%26c".
std::string queryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string stringValue(const json::Value& run, std::string_view key) {
  if (!run.is_object()) return "";
  auto it = run.find(key);
  if (it == run.end()) return "";
  if (it->is_string()) return trimSpace(it->get_ref<const std::string&>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Integers and floats both go through a double, so 7 and 7.0 give the same text.
  if (it->is_number()) {
    std::string text;
    json::appendFloat(text, it->get<double>());  // an integer value without an exponent
    return text;
  }
  return "";
}

Result<json::Value> listCiRuns(HttpClient& client, const CiRequestContext& r) {
  // Zero or a negative limit means the default of 20, and larger ones are capped: 0 gives 20, 7
  // stays 7, 80 gives 50.
  int64_t limit = r.limit <= 0 ? 20 : (r.limit > 50 ? 50 : r.limit);
  std::string query = "branch=" + queryEscape(r.branch) + "&limit=" + std::to_string(limit);
  if (r.sync) query += "&sync=1";
  return ciRequest(client, "GET", repoPath(r.serverBaseUrl, r.owner, r.repo) + "/ci/runs?" + query, r.accessToken,
                   nullptr);
}

Result<json::Value> deleteCiRun(HttpClient& client, const CiRequestContext& r) {
  return ciRequest(client, "DELETE", repoPath(r.serverBaseUrl, r.owner, r.repo) + "/ci/runs/" + urlPath(r.runId),
                   r.accessToken, nullptr);
}

Result<json::Value> reportCiRun(HttpClient& client, const CiRunReportPayload& p) {
  // Parentheses matter here: braces around a single nlohmann value can build a one-element array,
  // in which stringValue would find no members.
  const json::Value run(p.run);
  json::Value report = {{"featureId", p.featureId}, {"taskId", textOrNull(p.taskId)}, {"summary", textOrNull(p.summary)}};
  auto answer = ciRequest(client, "POST",
                          repoPath(p.serverBaseUrl, p.owner, p.repo) + "/ci/runs/" + urlPath(p.runId) + "/report",
                          p.accessToken, &report);
  // A report the CI server did not accept leaves no evidence or comment behind.
  if (!answer) return answer;
  if (isBlank(p.taskServiceUrl)) return answer;
  // Shared prefix of both follow-up requests; the task service's routes start at "/repos", without
  // the "/api" that repoPath adds.
  std::string task = withoutTrailingSlashes(p.taskServiceUrl) + "/repos/" + urlPath(p.owner) + "/" + urlPath(p.repo) +
                     "/tasks/" + urlPath(p.featureId);
  if (p.createEvidence) {
    std::string htmlUrl = stringValue(run, "htmlUrl");
    std::string workflowRunId = stringValue(run, "workflowRunId");
    // The run's own workflowRunId wins; the payload's runId stands in when that is absent, and a
    // blank one is sent as "".
    if (workflowRunId.empty()) workflowRunId = isBlank(p.runId) ? "" : p.runId;
    json::Value evidence = {
        {"kind", "ci_report"},
        {"stage", "evidence"},
        {"summary", p.summary},
        {"sourceType", "zenk_task_workflow"},
        {"reference", htmlUrl.empty() ? json::Value() : json::Value(htmlUrl)},
        {"subtaskId", textOrNull(p.taskId)},
        {"metadata",
         {{"ciRunId", p.runId},
          {"workflowRunId", workflowRunId},
          {"workflowName", stringValue(run, "workflowName")},
          {"status", stringValue(run, "status")},
          {"conclusion", stringValue(run, "conclusion")},
          {"htmlUrl", htmlUrl},
          {"runUrl", stringValue(run, "runUrl")}}},
    };
    // The token argument is empty, so the CI server's access token is not passed to the task
    // service.
    ignoreFailure(ciRequest(client, "POST", task + "/evidence", "", &evidence));  // its outcome does not matter
  }
  if (p.createComment) {
    // The conclusion decides, and the status is used only when there is none. Lowercasing comes
    // before the substring tests, so an empty conclusion with status "Failed" gives "failed" and
    // blocks, while "success" or no state at all does not.
    std::string state = stringValue(run, "conclusion");
    if (state.empty()) state = stringValue(run, "status");
    state = toLower(state);
    bool blocking = contains(state, "fail") || contains(state, "error") || contains(state, "cancel");
    json::Value comment = {
        {"authorId", "zenk"}, {"body", p.summary}, {"isBlocking", blocking}, {"subtaskId", textOrNull(p.taskId)}};
    ignoreFailure(ciRequest(client, "POST", task + "/review-comments", "", &comment));  // its outcome does not matter
  }
  return answer;
}

}  // namespace rerev::ci
