#pragma once
// The DIF runtime: per-repository runs of agent work, their event log folded into
// bindings, decisions, risks, evidence, handoffs and read escalations, projections
// with checkpoints, retrieval and read escalations.
//
// Every state lives in the repository's DIF database; the runtime itself only keeps
// the clock and the runs' event counts while they are provably current (see
// event_counts.h). Which database handles have had their schema work is the handle's
// own record (db::Handle::setUpOnce).
// Parameters and results are loose JSON objects (see loose.h).
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "db/handle.h"
#include "dif/event_counts.h"
#include "dif/loose.h"

namespace rerev::dif {

class DifRuntime {
 public:
  DifRuntime() : DifRuntime(systemMillisClock()) {}
  explicit DifRuntime(MillisClock clock) : clock_(std::move(clock)) {}
  DifRuntime(const DifRuntime&) = delete;
  DifRuntime& operator=(const DifRuntime&) = delete;

  // "runtime.bootstrap": what the runtime offers for a repository; never an error.
  json::Value runtimeBootstrap(const Context& ctx, const Object& params);
  // "dif.open": opens or reuses a run of the workspace.
  Result<json::Value> openDif(const Context& ctx, const Object& params);
  // "dif.active": the newest active run of the workspace.
  Result<json::Value> activeDif(const Context& ctx, const Object& params);
  // "dif.events": stores and folds the events of a run.
  Result<json::Value> appendEvents(const Context& ctx, const Object& params);
  // The four projections: kind "file", "symbol", "repo" or "handoffs".
  Result<json::Value> project(const Context& ctx, const Object& params, std::string_view kind);
  // "retrieval.resolve".
  Result<json::Value> retrievalResolve(const Context& ctx, const Object& params);
  // "reads.escalate".
  Result<json::Value> escalateRead(const Context& ctx, const Object& params);

  // Stores one event (its "type" already canonical) of a run once, folds it in the same
  // transaction and, with `bridge`, copies it into the agent memory database. Answers
  // the per-event result.
  Result<json::Value> appendDifEvent(const Context& ctx, db::Handle& handle, std::string_view repoRoot,
                                     std::string_view difId, const Object& event, bool bridge);

  // Copies a stored event into zenk_dif_events of the repository's memory database.
  Status writeDifBridgeRecord(const Context& ctx, std::string_view repoRoot, std::string_view difId,
                              std::string_view eventId, const Object& payload, std::string_view eventType);

  // The repository's DIF database, migrated once per handle under the call's context.
  Result<db::HandleRef> openDifDb(const Context& ctx, std::string_view repoRoot);
  // The repository's agent memory database, prepared once per handle.
  Result<db::HandleRef> openZenkDb(const Context& ctx, std::string_view repoRoot);

  int64_t nowUnixMs() const { return clock_(); }

 private:
  EventCounts eventCounts_;
  MillisClock clock_;
};

// The degraded state of a request's helper block: empty, or {reason, helperName,
// helperStatus, freshness "degraded"} when a named helper's status is not "ok".
json::Value helperDegradedState(const Object& params);

// The run-summary text the bridge stores for an event.
std::string summaryText(std::string_view eventType, const Object& payload, const json::Value& runSummary);

}  // namespace rerev::dif
