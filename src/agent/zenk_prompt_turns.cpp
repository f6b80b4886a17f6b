// Prompt turns: each exchange of an agent with its provider kept as one prompt_turn
// event of the room's DIF run (folded into the run's summary and copied into the agent
// memory database), and listed back newest first, a page at a time.
#include <nlohmann/json.hpp>

#include "agent/zenk_prompt_turn_queries.h"
#include "agent/zenk_runtime.h"
#include "common/propagate.h"
#include "common/random_id.h"
#include "common/text.h"
#include "dif/dif_json.h"

namespace rerev::agent {

using dif::arrayMap;
using dif::chooseNonEmpty;
using dif::hasMembers;
using dif::intMap;
using dif::nestedMap;
using dif::stringMap;

namespace {

// The first of the keys present in the object decides (a null counts as present).
const char* firstPresent(const Object& obj, std::initializer_list<const char*> keys) {
  // Anything but an object yields null here, which the two readers below turn into 0 or an empty
  // text.
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    if (obj.contains(k)) return k;
  }
  return nullptr;
}
// Chooses by presence, not by value: given "startedAt" as 0 and "started_at" as 5, the first key
// decides and the result is 0. persistPromptTurn treats such a 0 as not given and moves on to its
// own fallbacks, not to the second spelling.
int64_t intMapKeys(const Object& obj, std::initializer_list<const char*> keys) {
  const char* k = firstPresent(obj, keys);
  return k == nullptr ? 0 : intMap(obj, k);
}
// Follows the same presence rule, so an empty "storageMode" hides a filled "storage_mode". This
// differs from chooseNonEmpty, which goes by the values.
std::string stringMapKeys(const Object& obj, std::initializer_list<const char*> keys) {
  const char* k = firstPresent(obj, keys);
  return k == nullptr ? "" : stringMap(obj, k);
}

// Prompts are kept to 240 bytes: 237 and "...".
std::string summarizePromptTurnText(std::string_view text) {
  // Trimming comes before measuring, so blanks around the text do not count towards the limit. A
  // text of exactly 240 bytes is kept whole, while one of 241 becomes 237 bytes plus the dots, 240
  // again.
  std::string t = trimSpace(text);
  if (t.size() <= 240) return t;
  return t.substr(0, 237) + "...";
}

// Copies a fixed selection of trace members and drops the rest, so a new trace field is not stored
// until it is named here. persistPromptTurn both stores the result and falls back to its times and
// counts.
json::Value compactProviderTrace(const Object& trace) {
  json::Value out = json::Value::object();
  if (!hasMembers(trace)) return out;
  // Finish reason, error message and the two token counts are written for every trace that has
  // members, even when the source lacks them. The members after them are optional.
  out["finish_reason"] = chooseNonEmpty({stringMap(trace, "finish_reason"), stringMap(trace, "finishReason")});
  out["prompt_tokens"] = intMap(trace, "prompt_tokens");
  out["completion_tokens"] = intMap(trace, "completion_tokens");
  out["error_message"] = chooseNonEmpty({stringMap(trace, "error_message"), stringMap(trace, "errorMessage")});
  for (const char* k : {"trace_format", "transport", "command"}) {
    if (std::string v = stringMap(trace, k); !v.empty()) out[k] = v;
  }
  // Numbers are copied when the key is present rather than when they are non-zero, so an exit_code
  // of 0 stays distinct from one that was never reported.
  for (const char* k : {"raw_file_read_count", "tool_invocations", "native_command_count", "started_at_ms",
                        "finished_at_ms", "duration_ms", "exit_code", "policy_blocked"}) {
    if (trace.contains(k)) out[k] = intMap(trace, k);
  }
  for (const char* k : {"invoked_tools", "native_commands"}) {
    if (json::Value v = arrayMap(trace, k); !v.empty()) out[k] = std::move(v);
  }
  return out;
}

// Runs twice on a turn's files: on the caller's list when storing, and on the stored list when
// listing. It must therefore accept its own output, which is why "filePath" is among the keys
// read. A plain text is stored with its path alone and gains the line fields on the second pass.
// Duplicates are kept.
json::Value normalizePromptTurnFiles(const json::Value& files) {
  json::Value out = json::Value::array();
  if (!files.is_array()) return out;
  for (const auto& e : files) {
    if (e.is_object()) {
      std::string p = chooseNonEmpty({stringMap(e, "filePath"), stringMap(e, "file_path"), stringMap(e, "path")});
      if (p.empty()) continue;
      out.push_back({{"filePath", p}, {"startLine", intMap(e, "startLine")}, {"endLine", intMap(e, "endLine")}});
    } else if (e.is_string()) {
      std::string p = trimSpace(e.get<std::string>());
      if (!p.empty()) out.push_back({{"filePath", p}});
    }
  }
  return out;
}

// These two defaults are applied both on storing and on listing, so an event whose payload has a
// blank status or mode still lists with a usable value.
std::string orPending(const std::string& s) { return s.empty() ? "pending" : s; }
std::string orExcerptOnly(const std::string& s) { return s.empty() ? "excerpt_only" : s; }

// The history record and the binding record of one stored turn.
json::Value listingItem(const std::string& eventId, int64_t occurredAt, const json::Value& payload) {
  auto text = [&](const char* k) { return stringMap(payload, k); };
  auto integer = [&](const char* k) { return intMap(payload, k); };
  // A start or finish that is not positive is replaced by the event's own time: with occurredAt
  // 1000 and a stored startedAt of 0, the history record shows 1000.
  int64_t startedAt = integer("startedAt") > 0 ? integer("startedAt") : occurredAt;
  int64_t finishedAt = integer("finishedAt") > 0 ? integer("finishedAt") : occurredAt;
  Object bundle = nestedMap(payload, "contextBundle");
  json::Value artifacts = dif::toMapSlice(arrayMap(payload, "artifactTargets"));

  json::Value h = json::Value::object();
  // This id doubles as the paging cursor. Its two sources, the promptTurnId and the event id,
  // correspond to the two cursor look-ups in listPromptTurns, so a change here needs a matching
  // change in those statements.
  h["prompt_turn_id"] = chooseNonEmpty({text("promptTurnId"), eventId});
  const std::pair<const char*, const char*> texts[] = {
      {"feature_id", "featureId"}, {"task_id", "taskId"}, {"feature_branch", "featureBranch"},
      {"workflow_operation", "workflowOperation"}, {"implementation_session_id", "implementationSessionId"},
      {"run_id", "runId"}, {"unit_id", "unitId"}, {"provider_id", "providerId"}, {"model_id", "modelId"},
      {"finish_reason", "finishReason"}, {"error_message", "errorMessage"}, {"trace_format", "traceFormat"}};
  for (const auto& [out, in] : texts) h[out] = text(in);
  h["user_input"] = h["user_input_excerpt"] = text("userInputExcerpt");
  h["assistant_output"] = h["assistant_excerpt"] = text("assistantExcerpt");
  h["status"] = orPending(text("status"));
  h["started_at"] = h["created_at"] = startedAt;
  h["finished_at"] = h["updated_at"] = finishedAt;
  const std::pair<const char*, const char*> ints[] = {
      {"duration_ms", "durationMs"}, {"provider_started_at", "providerStartedAt"},
      {"provider_finished_at", "providerFinishedAt"}, {"provider_duration_ms", "providerDurationMs"},
      {"raw_read_count", "rawReadCount"}, {"tool_invocation_count", "toolInvocationCount"}};
  for (const auto& [out, in] : ints) h[out] = integer(in);
  h["storage_mode"] = orExcerptOnly(text("storageMode"));
  h["redaction_status"] = orExcerptOnly(text("redactionStatus"));
  // Written where it stands: a copy of a stored value made by the copy constructor would
  // recurse once per nesting level.
  h["context_bundle_json"] = hasMembers(bundle)
                                 ? dif::compactJson(bundle)
                                 : dif::compactJson(json::Value{{"workflow_operation", text("workflowOperation")}});
  h["referenced_files"] = normalizePromptTurnFiles(arrayMap(payload, "referencedFiles"));
  // The copy has to be taken here, because artifacts itself is moved into the response further
  // down.
  h["artifact_targets"] = json::deepCopy(artifacts);  // a stored value, of any depth

  // The response repeats values already settled in h, defaults included, so h must be filled
  // before this point and may be moved away only at the return.
  json::Value response = json::Value::object();
  response["status"] = h["status"];
  response["finish_reason"] = h["finish_reason"];
  response["error_message"] = h["error_message"];
  response["prompt_tokens"] = integer("promptTokens");
  response["completion_tokens"] = integer("completionTokens");
  // These two are the stored values without the fallback to the event's time, so a stored 0 stays
  // 0 here while h shows occurredAt.
  response["started_at"] = integer("startedAt");
  response["finished_at"] = integer("finishedAt");
  // Each of these keys has been set in h above. Reading a missing one with operator[] would insert
  // a null instead of failing, so a key added to this list must be added to h as well.
  for (const char* k : {"duration_ms", "provider_started_at", "provider_finished_at", "provider_duration_ms",
                        "storage_mode", "redaction_status", "trace_format", "raw_read_count", "tool_invocation_count"}) {
    response[k] = h[k];
  }
  response["artifact_targets"] = std::move(artifacts);
  Object trace = nestedMap(payload, "providerTrace");
  if (hasMembers(trace)) {
    // Trace members are merged last and replace response members of the same key, such as
    // finish_reason. Nulls and empty texts are skipped so that they cannot blank out a value from
    // the payload, but a number replaces it even when it is 0.
    for (auto& [k, v] : trace.items()) {
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
      response[k] = std::move(v);
    }
  }
  // The token counts here come straight from the payload, not from the merged response, so the two
  // can differ when the trace carries its own counts. The response is embedded as JSON text, which
  // is why it is serialized only after the merge.
  json::Value binding = json::Value::object();
  binding["provider_id"] = text("providerId");
  binding["model_id"] = text("modelId");
  binding["prompt_tokens"] = integer("promptTokens");
  binding["completion_tokens"] = integer("completionTokens");
  binding["response_payload"] = dif::compactJson(response);
  return {{"prompt_turn", std::move(h)}, {"provider_turn_binding", std::move(binding)}};
}

}  // namespace

// Settles times and counts from the parameters, then the trace, then the clock; builds the payload
// that listingItem later reads; and appends it as a single event. The payload keys are a contract
// with listingItem and with the page and cursor statements, which read promptTurnId and
// featureBranch by JSON path.
Result<json::Value> ZenkRuntime::persistPromptTurn(const Context& ctx, const Object& params) {
  Object room = nestedMap(params, "room");
  // An empty room is an error here, whereas listPromptTurns answers it with an empty page.
  if (room.empty()) return fail("room is required for DIF-backed prompt turn persistence");
  // The clock is read once, so a turn given neither time starts and finishes at the same moment.
  int64_t now = nowUnixMs();
  json::Value trace = compactProviderTrace(nestedMap(params, "providerTrace"));
  auto text = [&](const char* k) { return stringMap(params, k); };

  int64_t start = intMapKeys(params, {"startedAt", "started_at"});
  if (start <= 0) start = now;
  int64_t finish = intMapKeys(params, {"finishedAt", "finished_at"});
  if (finish <= 0) finish = now;
  // Keeps finish from preceding start. With a start of 5000, no finish and a clock at 4000, finish
  // is first 4000 and then raised to 5000.
  if (finish < start) finish = start;
  int64_t duration = intMapKeys(params, {"durationMs", "duration_ms"});
  // Cannot go negative after the clamp above: start 1000 and finish 3500 give 2500. A positive
  // duration from the caller is kept even if it differs from that difference.
  if (duration <= 0) duration = finish - start;
  int64_t providerStart = intMapKeys(params, {"providerStartedAt", "provider_started_at"});
  // The provider's times fall back to the trace and not to the clock, so they stay unset when
  // neither source has them. They are not clamped against each other either.
  if (providerStart <= 0) providerStart = intMap(trace, "started_at_ms");
  int64_t providerFinish = intMapKeys(params, {"providerFinishedAt", "provider_finished_at"});
  if (providerFinish <= 0) providerFinish = intMap(trace, "finished_at_ms");
  int64_t providerDuration = intMapKeys(params, {"providerDurationMs", "provider_duration_ms"});
  if (providerDuration <= 0) providerDuration = intMap(trace, "duration_ms");
  int64_t rawReads = intMapKeys(params, {"rawReadCount", "raw_read_count"});
  if (rawReads <= 0) rawReads = intMap(trace, "raw_file_read_count");
  int64_t tools = intMapKeys(params, {"toolInvocationCount", "tool_invocation_count"});
  if (tools <= 0) tools = intMap(trace, "tool_invocations");

  Object contextBundle = nestedMap(params, "contextBundle");
  // Only these members of the context are stored. From the caller's contextBundle nothing but the
  // prompt builder's operation is taken over, with the turn's own operation as its fallback.
  json::Value bundle = {{"workflow_operation", text("workflowOperation")},
                        {"feature_id", text("featureId")},
                        {"task_id", text("taskId")}};
  Object builder = nestedMap(contextBundle, "prompt_builder");
  if (hasMembers(builder)) {
    bundle["prompt_builder"] = {{"workflow_operation", chooseNonEmpty({stringMap(builder, "workflow_operation"),
                                                                       stringMap(builder, "workflowOperation"),
                                                                       text("workflowOperation")})}};
  }
  std::string userInput = text("userInput");
  std::string assistantOutput = text("assistantOutput");
  std::string status = orPending(text("status"));

  json::Value payload = json::Value::object();
  // Blank values are written too. A blank promptTurnId makes the listing use the event id, and the
  // look-up by event id accepts just such turns.
  for (const char* k : {"promptTurnId", "featureId", "taskId", "workflowOperation", "implementationSessionId",
                        "runId", "unitId", "providerId", "modelId", "finishReason", "errorMessage"}) {
    payload[k] = text(k);
  }
  // The branch filter of the page query compares this stored value, so a turn sent without a
  // branch is found under its room's branch.
  payload["featureBranch"] = chooseNonEmpty({text("featureBranch"), stringMap(room, "branch")});
  payload["status"] = status;
  payload["promptTokens"] = intMap(params, "promptTokens");
  payload["completionTokens"] = intMap(params, "completionTokens");
  payload["startedAt"] = start;
  payload["finishedAt"] = finish;
  payload["durationMs"] = duration;
  payload["providerStartedAt"] = providerStart;
  payload["providerFinishedAt"] = providerFinish;
  payload["providerDurationMs"] = providerDuration;
  payload["storageMode"] = orExcerptOnly(stringMapKeys(params, {"storageMode", "storage_mode"}));
  payload["redactionStatus"] = orExcerptOnly(stringMapKeys(params, {"redactionStatus", "redaction_status"}));
  payload["traceFormat"] =
      chooseNonEmpty({stringMapKeys(params, {"traceFormat", "trace_format"}), stringMap(trace, "trace_format")});
  payload["rawReadCount"] = rawReads;
  payload["toolInvocationCount"] = tools;
  // The caller's own input and output are kept whole. Only the workflow prompt that stands in for
  // a missing input is shortened.
  payload["userInputExcerpt"] = userInput.empty() ? summarizePromptTurnText(text("workflowPrompt")) : userInput;
  // A turn that produced no output shows its error message in place of the answer.
  payload["assistantExcerpt"] = assistantOutput.empty() ? text("errorMessage") : assistantOutput;
  payload["workflowPromptExcerpt"] = summarizePromptTurnText(text("workflowPrompt"));
  payload["systemPromptExcerpt"] = summarizePromptTurnText(text("systemPrompt"));
  payload["contextBundle"] = std::move(bundle);
  // The trace is given up here, after its last use as a fallback for traceFormat.
  payload["providerTrace"] = std::move(trace);
  payload["referencedFiles"] = normalizePromptTurnFiles(arrayMap(params, "files"));
  payload["artifactTargets"] = dif::toMapSlice(arrayMap(params, "artifactTargets"));
  payload["summary"] = chooseNonEmpty({assistantOutput, userInput, "prompt_turn"});

  json::Value result = json::Value::object();
  result["promptTurnId"] = text("promptTurnId");
  result["status"] = status;
  // Without a repository there is nowhere to keep the turn: say so.
  if (text("repoRoot").empty()) {
    // This is a normal result and not an error, so callers have to look at "stored" to know
    // whether the turn was kept.
    result["stored"] = false;
    return result;
  }

  json::Value event = json::Value::object();
  // A turn without its own ids gets a fresh one, so that it is never taken for a
  // duplicate of another such turn.
  event["eventId"] = chooseNonEmpty({text("eventId"), text("promptTurnId"), newId("evt")});
  event["type"] = "prompt_turn";
  // The finish time becomes the event's time, so the listing is ordered by when turns ended, not
  // by when they began.
  event["occurredAt"] = finish;
  event["actor"] = {{"providerId", text("providerId")}, {"modelId", text("modelId")}};
  event["payload"] = std::move(payload);
  json::Value request = json::Value::object();
  request["repoRoot"] = text("repoRoot");
  request["room"] = std::move(room);
  request["featureId"] = text("featureId");
  request["taskId"] = text("taskId");
  request["workflowOperation"] = text("workflowOperation");
  request["runId"] = text("runId");
  request["bridgeToZenk"] = true;
  request["events"] = json::Value::array({std::move(event)});
  // A failed append returns its error from here, so "stored" becomes true only after the append
  // has succeeded.
  REREV_RETURN_IF_ERROR(dif_.appendEvents(ctx, request));
  result["stored"] = true;
  return result;
}

// Turns the cursor id into a position, reads one row more than the page holds, and shapes each row
// with listingItem. The feature, task and branch filters narrow the page but not the cursor
// look-up, so a cursor outside the filters still marks a valid place.
Result<json::Value> ZenkRuntime::listPromptTurns(const Context& ctx, const Object& params) {
  Object room = nestedMap(params, "room");
  if (room.empty()) {
    return json::Value{{"items", json::Value::array()}, {"hasMore", false}, {"nextCursor", nullptr}};
  }
  REREV_ASSIGN_OR_RETURN(auto handle, dif_.openDifDb(ctx, stringMap(params, "repoRoot")));
  db::Database& database = (handle)->db();
  int64_t limit = intMap(params, "limit");
  // Out-of-range limits go to the default and not to the nearest bound: 50 stays 50, but 51 and 0
  // both become 20.
  if (limit < 1 || limit > 50) limit = 20;
  std::string roomKey = stringMap(room, "roomKey");

  // The cursor is the turn id the listing derived: the payload's promptTurnId, or the
  // event id of a turn stored without one. Paging goes on (occurred_at, event_id), so
  // turns sharing a time are neither skipped nor repeated.
  PromptTurnPageFilters filters{.roomKey = roomKey,
                                .featureId = stringMap(params, "featureId"),
                                .taskId = stringMap(params, "taskId"),
                                .featureBranch = stringMap(params, "featureBranch"),
                                .before = std::nullopt,
                                .rows = limit + 1};
  if (std::string before = stringMap(params, "beforePromptTurnId"); !before.empty()) {
    // Two look-ups, each served by an index: turns whose promptTurnId is the cursor, and
    // the turn whose event id is the cursor when it has no promptTurnId. The newest of
    // them is the cursor turn; a failed look-up means no cursor.
    for (const char* sql : {kPromptTurnCursorByTurnIdSql, kPromptTurnCursorByEventIdSql}) {
      auto row = database.queryRow(ctx, sql, {before, roomKey});
      // When neither look-up finds a row, before stays unset and the caller gets the newest page.
      if (!row) continue;
      PromptTurnPosition at{(*row)[0].intOr(), (*row)[1].textOr()};
      // Pairs compare by time first and event id second, the same order as the page query: (100,
      // "b") counts as newer than (100, "a").
      if (!filters.before || at > *filters.before) filters.before = std::move(at);
    }
  }

  PromptTurnQuery page = promptTurnPageQuery(filters);
  REREV_ASSIGN_OR_RETURN(auto rows, database.query(ctx, page.sql, page.args));

  json::Value items = json::Value::array();
  // The page asked for limit + 1 rows. With a limit of 20, a 21st row proves that more turns
  // follow; the loop stops before turning it into an item.
  bool hasMore = static_cast<int64_t>(rows.size()) > limit;
  for (const db::Row& r : rows) {
    if (static_cast<int64_t>(items.size()) == limit) break;
    json::Value payload = dif::decodeJsonString(r[2].textOr(), json::Value::object());
    items.push_back(listingItem(r[0].textOr(), r[1].intOr(), payload));
  }
  json::Value next = nullptr;
  // The last item shown becomes the cursor, and the next page takes rows strictly older than it,
  // so the extra row comes first there. This must be read before items is moved into the result.
  if (hasMore && !items.empty()) next = items.back()["prompt_turn"]["prompt_turn_id"];
  return json::Value{{"items", std::move(items)}, {"hasMore", hasMore}, {"nextCursor", std::move(next)}};
}

}  // namespace rerev::agent
