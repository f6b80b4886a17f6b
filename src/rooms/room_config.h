#pragma once
// The room runtime's settings, read once from the environment when the runtime is
// built. Seconds settings are held in milliseconds; 0 and negative values are kept as
// given, and products too large for 64 bits saturate.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rerev::rooms {

struct RoomRuntimeConfig {
  bool serverPingEnabled = true;
  int64_t serverPingIntervalMs = 15000;
  int64_t idlePingAfterMs = 15000;
  int64_t connectionTimeoutMs = 120000;
  int64_t backplanePollIntervalMs = 250;
};

// Looks an environment variable up; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnv();

// ZENK_SERVER_PING_ENABLED, ZENK_SERVER_PING_INTERVAL_SECONDS,
// ZENK_IDLE_PING_AFTER_SECONDS, ZENK_CONNECTION_TIMEOUT_SECONDS and
// ZENK_ROOM_BACKPLANE_POLL_INTERVAL_MS; an unreadable value counts as the default.
RoomRuntimeConfig loadRoomRuntimeConfig(const EnvLookup& env = processEnv());

// The readers behind it: a boolean word (1/true/yes/on, 0/false/no/off, any case,
// trimmed) and a decimal 64-bit integer with an optional sign (trimmed).
bool getenvBool(const EnvLookup& env, std::string_view name, bool fallback);
int64_t getenvInt(const EnvLookup& env, std::string_view name, int64_t fallback);

}  // namespace rerev::rooms
