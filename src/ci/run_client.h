#pragma once
// The CI run client: lists, deletes and reports the CI runs of a repository on the CI
// server the host names, and files a report as evidence and a review comment with the
// task service. Every answer is the server's JSON object (or null); a status outside
// 200-299 is the error "<method> <url> failed (<status>): <body>".
#include <string>

#include "ci/ci_records.h"
#include "ci/http_client.h"
#include "common/error.h"
#include "common/json.h"

namespace rerev::ci {

// A path part: trimmed, "/" as "%2F", and every character that could end the part,
// change the path or be read as an escape ("%", "?", "#", blanks, controls, bytes beyond
// ASCII and the characters an HTTP client escapes on the wire) percent-encoded; a part
// that is exactly "." or ".." is written with its dots escaped.
std::string urlPath(std::string_view part);
// A query value: every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX.
std::string queryEscape(std::string_view value);
// The member of `run` as trimmed text; "" when absent (numbers and booleans in their
// text form, anything else "").
std::string stringValue(const json::Value& run, std::string_view key);

Result<json::Value> listCiRuns(HttpClient& client, const CiRequestContext& request);
Result<json::Value> deleteCiRun(HttpClient& client, const CiRequestContext& request);
// The report, then (with a task service URL) the evidence and the review comment,
// whose outcomes are ignored; the answer is the CI server's answer to the report.
Result<json::Value> reportCiRun(HttpClient& client, const CiRunReportPayload& payload);

}  // namespace rerev::ci
