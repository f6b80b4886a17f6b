#pragma once
// The agent runtime: what coding agents ask the daemon around each turn. Sessions and
// hard region claims in the repository's agent memory database, the turn's context
// snapshot, its preflight gates and scorecard, and its prompt turns kept as DIF events.
//
// It keeps nothing in memory: its state lives in the agent memory database and the DIF
// database, both reached through the DIF runtime, which also gives it its clock.
// Parameters and results are loose JSON objects (dif/loose.h); a method that answers
// "none" returns a JSON null.
#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "dif/dif_runtime.h"
#include "dif/loose.h"

namespace rerev::agent {

using dif::Object;

class ZenkRuntime {
 public:
  explicit ZenkRuntime(dif::DifRuntime& dif) : dif_(dif) {}
  ZenkRuntime(const ZenkRuntime&) = delete;
  ZenkRuntime& operator=(const ZenkRuntime&) = delete;

  // "zenk.registerSession": the agent's session object, stored; null without a room.
  Result<json::Value> registerSession(const Context& ctx, const Object& params);
  // "zenk.claimRegion": a hard claim on lines of a file for five minutes, or the
  // blocker naming who holds an overlapping one; null without room, file or session.
  Result<json::Value> claimRegion(const Context& ctx, const Object& params);
  // "zenk.releaseRegion": removes a claim by its token in the room; null without them.
  Result<json::Value> releaseRegion(const Context& ctx, const Object& params);
  // "zenk.collectContext": the turn's context snapshot, its DIF run opened or reused
  // under the call's context.
  Result<json::Value> collectContext(const Context& ctx, const Object& params);
  // "zenk.preflight": the turn bundle and the gates (room, conflicts, claims).
  Result<json::Value> prepareTurn(const Context& ctx, const Object& params);
  // "zenk.scorecard": the turn's metrics; touches nothing and never fails.
  json::Value buildScorecard(const Object& params) const;
  // "zenk.persistPromptTurn": the turn stored as a prompt_turn event of its run.
  Result<json::Value> persistPromptTurn(const Context& ctx, const Object& params);
  // "zenk.listPromptTurns": the room's stored turns, newest first, a page at a time.
  Result<json::Value> listPromptTurns(const Context& ctx, const Object& params);

  int64_t nowUnixMs() const { return dif_.nowUnixMs(); }

 private:
  dif::DifRuntime& dif_;
};

}  // namespace rerev::agent
