// The context command key of a region update: the update id when there is one, else a
// digest of the update's identity in canonical compact JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rooms/region_records.h"
#include "rooms/region_service.h"

namespace rerev::rooms {
namespace {

RegionUpdateRequest update(std::string room, std::string client, std::string file, std::vector<LineRange> ranges,
                                  std::string task, std::string baseline, std::string id = "") {
  RegionUpdateRequest u;
  u.roomKey = std::move(room);
  u.clientId = std::move(client);
  u.filePath = std::move(file);
  u.ranges = std::move(ranges);
  u.taskId = std::move(task);
  u.baselineCommit = std::move(baseline);
  u.regionUpdateId = std::move(id);
  return u;
}

TEST(RegionContextCommandKey, UpdateIdsAndCanonicalDigests) {
  struct Case {
    RegionUpdateRequest update;
    std::string key;
  };
  const std::vector<Case> cases = {
      {update("r", "c", "f", {{1, 2}}, "", "", " u-7 "), "region_update:u-7"},
      // Keys sorted, no blanks, an empty range list as [].
      {update("r", "c", "f", {}, "", ""), "region_update:c:f:d5a35b1e88ce9680"},
      // <, >, & and U+2028 escaped as six-character sequences; "end" before "start".
      {update("A:R:main", "c1", "src/a<b>.go", {{1, 2}}, "t&1", "x\u2028y"),
       "region_update:c1:src/a<b>.go:2f17a6048b153d3f"},
      {update("A:R:main", "c1", "src/a<b>.go", {{1, 2}}, "t&1", "x\u2028y", "  "),
       "region_update:c1:src/a<b>.go:2f17a6048b153d3f"},
  };
  for (const auto& c : cases) EXPECT_EQ(regionContextCommandKey(c.update), c.key) << c.update.regionUpdateId;
}

}  // namespace
}  // namespace rerev::rooms
