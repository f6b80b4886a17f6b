/*
 * Turns environment text into the runtime's settings. Lookups go through a function, so a caller
 * can supply values without touching the process environment. Unset or unreadable values fall back
 * to defaults.
 */
#include "rooms/room_config.h"

#include <cstdlib>

#include "common/text.h"

namespace rerev::rooms {

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool getenvBool(const EnvLookup& env, std::string_view name, bool fallback) {
  auto raw = env(name);
  if (!raw) return fallback;
  std::string v = toLower(trimSpace(*raw));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

int64_t getenvInt(const EnvLookup& env, std::string_view name, int64_t fallback) {
  auto raw = env(name);
  if (!raw) return fallback;
  std::string v = trimSpace(*raw);
  if (v.empty()) return fallback;
  auto parsed = parseInt(v);
  return parsed ? *parsed : fallback;
}

namespace {

int64_t secondsToMs(int64_t seconds) {
  auto ms = mulInt64(seconds, 1000);
  if (ms) return *ms;
  // Overflow is clamped by sign: 9,223,372,036,854,776 seconds no longer fit as milliseconds and
  // become INT64_MAX.
  return seconds < 0 ? INT64_MIN : INT64_MAX;
}

}  // namespace

RoomRuntimeConfig loadRoomRuntimeConfig(const EnvLookup& env) {
  RoomRuntimeConfig c;
  c.serverPingEnabled = getenvBool(env, "ZENK_SERVER_PING_ENABLED", true);
  c.serverPingIntervalMs = secondsToMs(getenvInt(env, "ZENK_SERVER_PING_INTERVAL_SECONDS", 15));
  c.idlePingAfterMs = secondsToMs(getenvInt(env, "ZENK_IDLE_PING_AFTER_SECONDS", 15));
  c.connectionTimeoutMs = secondsToMs(getenvInt(env, "ZENK_CONNECTION_TIMEOUT_SECONDS", 120));
  // Already in milliseconds, so not converted; zero or less is replaced only when a backplane
  // starts.
  c.backplanePollIntervalMs = getenvInt(env, "ZENK_ROOM_BACKPLANE_POLL_INTERVAL_MS", 250);
  return c;
}

}  // namespace rerev::rooms
