#pragma once
// The process-wide hub handed to every handler: it owns the Tracker (the caches of
// git-derived data) and one instance of each service runtime.
//
// Invariants: every member is built when the hub is built and never replaced, so a
// reference taken from an accessor stays valid for the hub's lifetime. Runtimes are
// destroyed in the reverse order of their declaration: a runtime may use the ones
// declared before it (the Tracker first of all), never the ones after it.
//
// Adding a runtime: forward-declare its type in runtimes_fwd.h, hold it in a unique_ptr, build it in
// hub.cpp (which alone includes the runtime headers) and add a typed accessor.
#include <memory>
#include <string>

#include "hub/runtimes_fwd.h"
#include "tracker/tracker.h"


namespace rerev::hub {

struct HubOptions {
  tracker::TrackerOptions tracker;
  // The collaboration database of a call that names none (the daemon's
  // ZENK_DATABASE_URL, trimmed); empty: such a call has none.
  std::string defaultDatabaseUrl;
};

class Hub {
 public:
  Hub();
  explicit Hub(HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  tracker::Tracker& tracker() { return *tracker_; }
  rooms::RegionEngine& regionEngine() { return *regionEngine_; }
  rooms::BufferedRegionRuntime& bufferedRegionRuntime() { return *bufferedRegionRuntime_; }
  rooms::RoomRuntime& roomRuntime() { return *roomRuntime_; }
  rooms::RegionService& regionService() { return *regionService_; }
  merge::ManualPullSessions& manualPullSessions() { return *manualPullSessions_; }
  semantic::SemanticRuntime& semanticRuntime() { return *semanticRuntime_; }
  dif::DifRuntime& difRuntime() { return *difRuntime_; }
  agent::ZenkRuntime& zenkRuntime() { return *zenkRuntime_; }
  ci::CiRuntime& ciRuntime() { return *ciRuntime_; }
  merge::PathPolicies& pathPolicies() { return *pathPolicies_; }
  merge::LocalFirstScope& localFirstScope() { return *localFirstScope_; }
  const std::string& defaultDatabaseUrl() const { return defaultDatabaseUrl_; }

 private:
  std::unique_ptr<tracker::Tracker> tracker_;
  std::unique_ptr<rooms::RegionEngine> regionEngine_;
  std::unique_ptr<rooms::BufferedRegionRuntime> bufferedRegionRuntime_;
  std::unique_ptr<rooms::RoomRuntime> roomRuntime_;
  std::unique_ptr<rooms::RegionService> regionService_;
  std::unique_ptr<merge::ManualPullSessions> manualPullSessions_;
  std::unique_ptr<semantic::SemanticRuntime> semanticRuntime_;
  std::unique_ptr<dif::DifRuntime> difRuntime_;
  std::unique_ptr<agent::ZenkRuntime> zenkRuntime_;
  std::unique_ptr<ci::CiRuntime> ciRuntime_;
  std::unique_ptr<merge::PathPolicies> pathPolicies_;
  std::unique_ptr<merge::LocalFirstScope> localFirstScope_;
  const std::string defaultDatabaseUrl_;
};

}  // namespace rerev::hub
