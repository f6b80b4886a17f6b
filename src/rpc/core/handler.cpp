/*
 * Gives handlers their typed access to the hub and turns free JSON values into replies. The
 * accessors forward to the hub the call refers to and cache nothing, so a const Call still hands
 * out mutable runtimes shared with other calls. Encoding and lookup failures travel back as error
 * results.
 */
#include "rpc/core/handler.h"

#include <fmt/format.h>

#include "common/propagate.h"
#include "common/text.h"
#include "hub/hub.h"

namespace rerev::rpc {

tracker::Tracker& Call::tracker() const { return hub.tracker(); }
rooms::RegionEngine& Call::regionEngine() const { return hub.regionEngine(); }
rooms::BufferedRegionRuntime& Call::bufferedRegionRuntime() const { return hub.bufferedRegionRuntime(); }
rooms::RoomRuntime& Call::roomRuntime() const { return hub.roomRuntime(); }
rooms::RegionService& Call::regionService() const { return hub.regionService(); }
merge::ManualPullSessions& Call::manualPullSessions() const { return hub.manualPullSessions(); }
semantic::SemanticRuntime& Call::semanticRuntime() const { return hub.semanticRuntime(); }
dif::DifRuntime& Call::difRuntime() const { return hub.difRuntime(); }
agent::ZenkRuntime& Call::zenkRuntime() const { return hub.zenkRuntime(); }
ci::CiRuntime& Call::ciRuntime() const { return hub.ciRuntime(); }
merge::PathPolicies& Call::pathPolicies() const { return hub.pathPolicies(); }
merge::LocalFirstScope& Call::localFirstScope() const { return hub.localFirstScope(); }
std::string Call::databaseUrl(const std::string& given) const {
  // A non-blank value is returned exactly as given, without trimming.
  return isBlank(given) ? hub.defaultDatabaseUrl() : given;
}

HandlerResult replyValue(const Result<json::Value>& v) {
  if (!v) return std::unexpected(v.error());
  // `*v` is a json::Value, so this picks the overload below and does not recurse.
  return replyValue(*v);
}

HandlerResult replyValue(const json::Value& v) {
  REREV_ASSIGN_OR_RETURN(auto text, json::encode(v));
  // Wrapped as RawJson so that the text goes out as it is, not encoded again as a string.
  return Reply(json::RawJson{std::move(text)});
}

Error notImplementedError(std::string_view name) {
  return Error(fmt::format("{} is not implemented in this daemon build", name));
}

HandlerResult notImplementedNoParams(const Call& call) { return std::unexpected(notImplementedError(call.name)); }

}  // namespace rerev::rpc
