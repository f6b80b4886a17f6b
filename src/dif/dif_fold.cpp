/*
 * Turns one stored event into rows of the run's state tables. A prompt turn overwrites the run's
 * summary and a read escalation writes one row, while the other types choose a payload list and a
 * writer that runs once per item. The writers insert by id and update on conflict, so a later
 * event with the same id replaces the earlier values but keeps the creation time. Callers must
 * pass the type through canonicalEventType first, because the fold compares exact names and lets
 * unknown ones through without effect.
 */
#include "dif/dif_fold.h"

#include <map>

#include <nlohmann/json.hpp>

#include "common/propagate.h"
#include "common/random_id.h"
#include "common/text.h"
#include "dif/dif_database.h"
#include "dif/dif_json.h"

namespace rerev::dif {
namespace {

// A region bound that is missing or zero is stored as NULL; the projection reads it back as 0.
db::Value nullIfZero(int64_t v) {
  if (v == 0) return db::Value();
  return db::Value(v);
}

// The id decides between update and insert: a given id finds its row again, while an item without
// one gets a new id and so a new row each time it is folded.
std::string idOr(const Object& item, std::string_view key, std::string_view kind) {
  std::string id = stringMap(item, key);
  return id.empty() ? newId(kind) : id;
}

// Drops the row count of the statement and keeps only its status, so that the writers can return
// it directly.
Status execOne(const Context& ctx, db::Queryer& q, std::string_view sql, const db::Params& params) {
  REREV_RETURN_IF_ERROR(q.exec(ctx, sql, params));
  return ok();
}

// The key falls back from the given one to the file path, the symbol name and at last the id: an
// item with only filePath "a.cpp" becomes a "file" binding with key "a.cpp".
Status upsertBinding(const Context& ctx, db::Queryer& q, std::string_view difId, const Object& item, int64_t t) {
  std::string id = idOr(item, "bindingId", "binding");
  std::string filePath = stringMap(item, "filePath");
  std::string symbolName = stringMap(item, "symbolName");
  Object region = nestedMap(item, "region");
  // The update replaces the row's values rather than merging them, so a field the item leaves out
  // is cleared. That holds for deleted_at too: "deleted" sets it to the fold time, which hides the
  // row from the projections, and a later item without the flag brings the binding back. The run
  // and the creation time stay as first written.
  return execOne(ctx, q,
                 "INSERT INTO dif_bindings(binding_id, dif_id, binding_type, binding_key, file_path, symbol_name,"
                 " region_start_line, region_end_line, task_id, metadata_json, created_at, updated_at, deleted_at)"
                 " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(binding_id) DO UPDATE SET"
                 " binding_type=excluded.binding_type, binding_key=excluded.binding_key,"
                 " file_path=excluded.file_path, symbol_name=excluded.symbol_name,"
                 " region_start_line=excluded.region_start_line, region_end_line=excluded.region_end_line,"
                 " task_id=excluded.task_id, metadata_json=excluded.metadata_json,"
                 " updated_at=excluded.updated_at, deleted_at=excluded.deleted_at",
                 {id, std::string(difId), chooseNonEmpty({stringMap(item, "type"), "file"}),
                  chooseNonEmpty({stringMap(item, "bindingKey"), filePath, symbolName, id}), nullIfEmpty(filePath),
                  nullIfEmpty(symbolName), nullIfZero(intMap(region, "startLine")),
                  nullIfZero(intMap(region, "endLine")), nullIfEmpty(stringMap(item, "taskId")),
                  compactJson(nestedMap(item, "metadata")), t, t,
                  boolMap(item, "deleted") ? db::Value(t) : db::Value()});
}

// The fallbacks chain: an item with only decisionId "d1" gets "d1" as key and summary, and one
// with decisionKey "k" and no summary gets "k" as its summary.
Status upsertDecision(const Context& ctx, db::Queryer& q, std::string_view difId, const Object& item, int64_t t) {
  std::string id = idOr(item, "decisionId", "decision");
  std::string key = chooseNonEmpty({stringMap(item, "decisionKey"), id});
  return execOne(ctx, q,
                 "INSERT INTO dif_decisions(decision_id, dif_id, decision_key, summary, metadata_json, created_at,"
                 " updated_at) VALUES(?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(decision_id) DO UPDATE SET"
                 " decision_key=excluded.decision_key, summary=excluded.summary,"
                 " metadata_json=excluded.metadata_json, updated_at=excluded.updated_at",
                 {id, std::string(difId), key, chooseNonEmpty({stringMap(item, "summary"), key}),
                  compactJson(nestedMap(item, "metadata")), t, t});
}

// Key and summary fall back as for decisions, and a missing severity becomes "medium"; other
// severity texts are stored as given. The tags need the "[]" fallback because the column is read
// back with decodeJsonList, which gives null for an object such as the default "{}".
Status upsertRisk(const Context& ctx, db::Queryer& q, std::string_view difId, const Object& item, int64_t t) {
  std::string id = idOr(item, "riskId", "risk");
  std::string key = chooseNonEmpty({stringMap(item, "riskKey"), id});
  return execOne(ctx, q,
                 "INSERT INTO dif_risks(risk_id, dif_id, risk_key, severity, summary, owasp_tags_json,"
                 " metadata_json, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(risk_id) DO UPDATE SET"
                 " risk_key=excluded.risk_key, severity=excluded.severity, summary=excluded.summary,"
                 " owasp_tags_json=excluded.owasp_tags_json, metadata_json=excluded.metadata_json,"
                 " updated_at=excluded.updated_at",
                 {id, std::string(difId), key, chooseNonEmpty({stringMap(item, "severity"), "medium"}),
                  chooseNonEmpty({stringMap(item, "summary"), key}), compactJson(arrayMap(item, "owaspTags"), "[]"),
                  compactJson(nestedMap(item, "metadata")), t, t});
}

// Without a type the evidence is a "note", and without a summary it shows its id. The referenced
// files are stored as sent, as plain paths or as objects; the file projection handles both forms
// when it filters by path.
Status upsertEvidence(const Context& ctx, db::Queryer& q, std::string_view difId, const Object& item, int64_t t) {
  std::string id = idOr(item, "evidenceId", "evidence");
  return execOne(ctx, q,
                 "INSERT INTO dif_evidence(evidence_id, dif_id, evidence_type, summary, referenced_files_json,"
                 " metadata_json, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(evidence_id) DO UPDATE SET"
                 " evidence_type=excluded.evidence_type, summary=excluded.summary,"
                 " referenced_files_json=excluded.referenced_files_json, metadata_json=excluded.metadata_json,"
                 " updated_at=excluded.updated_at",
                 {id, std::string(difId), chooseNonEmpty({stringMap(item, "evidenceType"), "note"}),
                  chooseNonEmpty({stringMap(item, "summary"), id}),
                  compactJson(arrayMap(item, "referencedFiles"), "[]"), compactJson(nestedMap(item, "metadata")), t,
                  t});
}

// Owners may be unknown, so empty ones are stored as NULL, while the summary falls back to the id
// and is not left empty.
Status upsertHandoff(const Context& ctx, db::Queryer& q, std::string_view difId, const Object& item, int64_t t) {
  std::string id = idOr(item, "handoffId", "handoff");
  return execOne(ctx, q,
                 "INSERT INTO dif_handoffs(handoff_id, dif_id, owner, next_owner, summary, metadata_json,"
                 " created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(handoff_id) DO UPDATE SET"
                 " owner=excluded.owner, next_owner=excluded.next_owner, summary=excluded.summary,"
                 " metadata_json=excluded.metadata_json, updated_at=excluded.updated_at",
                 {id, std::string(difId), nullIfEmpty(stringMap(item, "owner")),
                  nullIfEmpty(stringMap(item, "nextOwner")), chooseNonEmpty({stringMap(item, "summary"), id}),
                  compactJson(nestedMap(item, "metadata")), t, t});
}

// The payload itself is the item here; there is no list form. On a repeated id the scope, reason
// and follow-up are replaced, but the requester and the creation time stay those of the first
// event.
Status upsertReadEscalationFromEvent(const Context& ctx, db::Queryer& q, std::string_view difId,
                                     const Object& payload, int64_t t) {
  return execOne(ctx, q,
                 "INSERT INTO read_escalations(escalation_id, dif_id, scope_json, reason, requester_json,"
                 " follow_up_json, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT(escalation_id) DO UPDATE SET"
                 " scope_json=excluded.scope_json, reason=excluded.reason, follow_up_json=excluded.follow_up_json",
                 {idOr(payload, "escalationId", "esc"), std::string(difId), compactJson(nestedMap(payload, "scope")),
                  chooseNonEmpty({stringMap(payload, "reason"), "projection_insufficient"}),
                  compactJson(nestedMap(payload, "requester")), compactJson(nestedMap(payload, "followUp")), t});
}

using ItemWriter = Status (*)(const Context&, db::Queryer&, std::string_view, const Object&, int64_t);

}  // namespace

std::string canonicalEventType(std::string_view type) {
  // A new event type needs an entry here and a branch in applyDifEventToState. With the entry
  // alone its events would be accepted and stored but change no state. Input is trimmed and
  // lowercased before the lookup, so keys must be lowercase: " Read-Escalation " finds
  // "read-escalation".
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"prompt_turn", "prompt_turn"}, {"prompt-turn", "prompt_turn"},
      {"binding", "binding"},         {"decision", "decision"},
      {"risk", "risk"},               {"evidence", "evidence"},
      {"handoff", "handoff"},         {"read_escalation", "read_escalation"},
      {"read-escalation", "read_escalation"},
  };
  auto it = kAliases.find(toLower(trimSpace(type)));
  return it == kAliases.end() ? std::string() : it->second;
}

// Lets a sender put a single item straight into the payload: {"riskId": "r1"} folds like {"risks":
// [{"riskId": "r1"}]}. A list entry that is not an object still yields a row, made of a new id and
// the writer's defaults.
json::Value normalizePayloadItems(const Object& payload, std::string_view member) {
  json::Value list = arrayMap(payload, member);
  json::Value items = json::Value::array();
  if (list.empty()) {
    items.push_back(payload.is_object() ? json::deepCopy(payload) : Object::object());
    return items;
  }
  for (auto& e : list) items.push_back(e.is_object() ? std::move(e) : Object::object());
  return items;
}

Status applyDifEventToState(const Context& ctx, db::Queryer& q, std::string_view difId, std::string_view type,
                            const Object& payload, int64_t t) {
  if (type == "prompt_turn") {
    // The summary is built anew from this payload alone, so the last prompt turn folded wins and
    // fields it lacks do not survive from the turn before.
    json::Value summary = {{"promptTurnId", stringMap(payload, "promptTurnId")},
                           {"workflowOperation", stringMap(payload, "workflowOperation")},
                           {"featureId", stringMap(payload, "featureId")},
                           {"taskId", stringMap(payload, "taskId")},
                           {"status", stringMap(payload, "status")}};
    return execOne(ctx, q, "UPDATE dif_runs SET summary_json = ?, updated_at = ? WHERE dif_id = ?",
                   {compactJson(summary), t, std::string(difId)});
  }
  if (type == "read_escalation") return upsertReadEscalationFromEvent(ctx, q, difId, payload, t);
  std::string_view member;
  ItemWriter writer = nullptr;
  if (type == "binding") {
    member = "bindings";
    writer = &upsertBinding;
  } else if (type == "decision") {
    member = "decisions";
    writer = &upsertDecision;
  } else if (type == "risk") {
    member = "risks";
    writer = &upsertRisk;
  } else if (type == "evidence") {
    member = "evidence";
    writer = &upsertEvidence;
  } else if (type == "handoff") {
    member = "handoffs";
    writer = &upsertHandoff;
  } else {
    // An unknown type succeeds without touching the state, so the event stays stored.
    return ok();
  }
  // Items are written in list order, so of two with the same id the later one stands. The first
  // failure stops the loop, and its error makes appendDifEvent's transaction fail as a whole.
  for (const auto& item : normalizePayloadItems(payload, member)) {
    REREV_RETURN_IF_ERROR(writer(ctx, q, difId, item, t));
  }
  return ok();
}

}  // namespace rerev::dif
