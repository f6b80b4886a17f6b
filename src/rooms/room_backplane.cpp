/*
 * Gives no backplane for a blank Redis URL, so the runtime works alone, and an error for any other
 * URL.
 */
#include "rooms/room_backplane.h"

#include "common/text.h"

namespace rerev::rooms {

BackplaneFactory noBackplaneFactory() {
  return [](const std::string&, const std::string& redisUrl,
            const std::string&) -> Result<std::shared_ptr<RoomBackplane>> {
    if (isBlank(redisUrl)) return std::shared_ptr<RoomBackplane>();
    return fail("redis backplane is not available in this daemon build");
  };
}

}  // namespace rerev::rooms
