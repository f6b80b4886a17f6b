// Events: normalising a request's events, storing each once with its fold, and the
// helper block's degraded state.
#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "common/propagate.h"
#include "common/record_value.h"
#include "common/text.h"
#include "dif/dif_database.h"
#include "dif/dif_fold.h"
#include "dif/dif_json.h"
#include "dif/dif_runtime.h"
#include "dif/dif_summary.h"

namespace rerev::dif {
namespace {

// Brings both request shapes to one list: an "events" list as given, or, when it is empty or
// absent, a single event built from the request's own top-level fields. An entry that is not an
// object becomes an empty one, which still gets an id and a time here but has no type, so
// appendEvents then refuses it.
json::Value normalizeEventInputs(const Object& params, int64_t now) {
  json::Value list = arrayMap(params, "events");
  json::Value events = json::Value::array();
  if (list.empty()) {
    json::Value one = json::Value::object();
    one["eventId"] = stringMap(params, "eventId");
    one["type"] = stringMap(params, "type");
    auto at = params.is_object() ? params.find("occurredAt") : params.end();
    // Copied as it came rather than read as a number; a missing time stays null until the loop
    // below settles it.
    one["occurredAt"] = (params.is_object() && at != params.end()) ? json::deepCopy(*at) : json::Value();
    one["actor"] = nestedMap(params, "actor");
    one["payload"] = nestedMap(params, "payload");
    list.push_back(std::move(one));
  }
  for (auto& e : list) {
    json::Value ev = e.is_object() ? std::move(e) : json::Value::object();
    // An event sent without an id gets a new one on each send, so only events that carry their own
    // id can be recognised as duplicates.
    if (stringMap(ev, "eventId").empty()) ev["eventId"] = newId("evt");
    // Events without a time share the one `now` of the request.
    if (intMap(ev, "occurredAt") == 0) ev["occurredAt"] = now;
    events.push_back(std::move(ev));
  }
  return events;
}

// `bridgeStatus` is "skipped", "stored" or "degraded", and `bridgeReason` has text only for the
// last. `deduped` tells the caller that the id was stored before and nothing was folded this time.
json::Value eventResult(const std::string& eventId, const std::string& type, std::string_view difId, int64_t occurred,
                        std::string_view bridgeStatus, std::string_view bridgeReason, bool deduped) {
  json::Value v = json::Value::object();
  v["eventId"] = eventId;
  v["type"] = type;
  v["difId"] = std::string(difId);
  v["occurredAt"] = occurred;
  v["bridgeStatus"] = std::string(bridgeStatus);
  v["bridgeReason"] = std::string(bridgeReason);
  v["deduped"] = deduped;
  return v;
}

}  // namespace

// An empty object means not degraded, which appendEvents tests with empty(). A status counts only
// together with a helper name: name "lint" with status "timeout" and no reason gives reason
// "helper_failed", while the same status without a name is ignored.
json::Value helperDegradedState(const Object& params) {
  Object helper = nestedMap(params, "helper");
  std::string name = stringMap(helper, "helperName");
  std::string status = chooseNonEmpty({stringMap(helper, "status"), "ok"});
  if (name.empty() || equalFold(status, "ok")) return json::Value::object();
  json::Value v = json::Value::object();
  v["reason"] = chooseNonEmpty({stringMap(helper, "degradedReason"), "helper_failed"});
  v["helperName"] = name;
  v["helperStatus"] = status;
  v["freshness"] = "degraded";
  return v;
}

// Stores and folds one event in a transaction, then copies it over the bridge once that has
// committed. A failed copy therefore leaves the event stored and is reported in the result, not as
// an error.
Result<json::Value> DifRuntime::appendDifEvent(const Context& ctx, db::Handle& handle, std::string_view repoRoot,
                                               std::string_view difId, const Object& event, bool bridge) {
  std::string eventId = chooseNonEmpty({stringMap(event, "eventId"), newId("evt")});
  int64_t occurred = intMap(event, "occurredAt");
  if (occurred == 0) occurred = nowUnixMs();
  std::string type = stringMap(event, "type");
  Object actor = nestedMap(event, "actor");
  Object payload = nestedMap(event, "payload");
  int64_t t = nowUnixMs();

  // Storing the event, its fold and the run's time stand or fall together: an event
  // whose fold fails is not left stored, so sending it again folds it.
  // The run's remembered event count follows the insert only when the transaction is
  // stamped on both sides.
  bool stamp = eventCounts_.remembers(handle);
  std::optional<EventCountStamp> before, after;
  bool stored = false;
  Status st = handle.db().transact(ctx, [&](db::Tx& tx) -> Status {
    if (stamp) before = readEventCountStamp(ctx, tx);
    REREV_ASSIGN_OR_RETURN(
        auto ins, tx.exec(ctx,
                          "INSERT INTO dif_events(event_id, dif_id, event_type, occurred_at, actor_json, payload_json,"
                          " created_at) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(event_id) DO NOTHING",
                          {eventId, std::string(difId), type, occurred, compactJson(actor), compactJson(payload), t}));
    // The id is already taken, so the insert did nothing. Returning here keeps the state from
    // being folded a second time.
    if (ins.rowsAffected == 0) {
      if (stamp) after = readEventCountStamp(ctx, tx);
      return ok();
    }
    stored = true;
    // The fold gets `t`, the time of storing, not `occurred`: state rows sort by when an event
    // arrived, even if it reports something older.
    REREV_RETURN_IF_ERROR(applyDifEventToState(ctx, tx, difId, type, payload, t));
    REREV_RETURN_IF_ERROR(tx.exec(ctx, "UPDATE dif_runs SET updated_at = ? WHERE dif_id = ?", {t, std::string(difId)}));
    if (stamp) after = readEventCountStamp(ctx, tx);
    return ok();
  });
  if (!st) return std::unexpected(st.error());
  if (stamp) eventCounts_.advance(handle, before, after, difId, stored ? 1 : 0);
  if (!stored) return eventResult(eventId, type, difId, occurred, "skipped", "", true);

  std::string bridgeStatus = "skipped";
  std::string bridgeReason;
  if (bridge) {
    if (auto copied = writeDifBridgeRecord(ctx, repoRoot, difId, eventId, payload, type)) {
      bridgeStatus = "stored";
    } else {
      bridgeStatus = "degraded";
      bridgeReason = copied.error().text();
    }
  }
  return eventResult(eventId, type, difId, occurred, bridgeStatus, bridgeReason, false);
}

// Opens the run, then stores the events one by one, each in its own transaction. An error part way
// leaves the earlier events stored; a resend with the same ids reports those as deduped and goes
// on with the rest.
Result<json::Value> DifRuntime::appendEvents(const Context& ctx, const Object& params) {
  std::string root = cleanRepoRoot(stringMap(params, "repoRoot"));
  REREV_ASSIGN_OR_RETURN(auto handle, openDifDb(ctx, root));
  json::Value degraded = helperDegradedState(params);

  REREV_ASSIGN_OR_RETURN(auto opened, openDif(ctx, params));
  std::string difId = stringMap(nestedMap(opened, "dif"), "difId");
  if (difId.empty()) return fail("dif.open did not return difId");
  REREV_RETURN_IF_ERROR(ensureDifExists(ctx, (handle)->db(), difId));

  json::Value events = normalizeEventInputs(params, nowUnixMs());
  json::Value results = json::Value::array();
  bool bridge = boolMap(params, "bridgeToZenk");
  for (auto& event : events) {
    std::string given = stringMap(event, "type");
    std::string type = canonicalEventType(given);
    if (type.empty()) return fail("unsupported dif event type " + quote(given));
    // The fold compares exact canonical names, so "Prompt-Turn" has to become "prompt_turn" before
    // the event is stored and folded.
    event["type"] = type;
    REREV_ASSIGN_OR_RETURN(auto result, appendDifEvent(ctx, *handle, root, difId, event, bridge));
    if (stringMap(result, "bridgeStatus") == "degraded") {
      // A bridge failure replaces the helper's degraded state, and a later failure replaces an
      // earlier one.
      degraded = {{"reason", stringMap(result, "bridgeReason")}, {"freshness", "degraded"}};
    }
    results.push_back(std::move(result));
  }

  // Loaded after the loop so that the summary shows the state with these events folded in.
  REREV_ASSIGN_OR_RETURN(auto run, loadDifSummary(ctx, (handle)->db(), difId));
  if (!degraded.empty()) {
    REREV_RETURN_IF_ERROR((handle)->db().exec(ctx,
                                              "UPDATE dif_runs SET degraded_json = ?, updated_at = ? WHERE dif_id = ?",
                                              {compactJson(degraded), nowUnixMs(), difId}));
    // The summary was read before the update above, so it is brought in line by hand.
    run.degraded = degraded;
  }
  json::Value v = json::Value::object();
  v["dif"] = run.toValue();
  // Duplicates count as accepted too. The size must be taken before the list is moved on the next
  // statement.
  v["acceptedCount"] = static_cast<int64_t>(results.size());
  v["events"] = std::move(results);
  v["degraded"] = std::move(degraded);
  return v;
}

}  // namespace rerev::dif
