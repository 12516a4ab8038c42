// Growth limits: 0 as no limit for the histogram grower and prune, and as a root that stays a
// leaf for the exact grower; the limit itself is the first depth or count refused.
#include "kestrum/tree/growth_limits.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrum {
namespace {

TEST(GrowthLimits, ReadEachLimitAsItsGrowerDoes) {
  TrainParam param;
  struct Case {
    const char* name;
    int32_t max_depth, max_leaves;
    bool level_by_level;
    int64_t depth, leaves;
    bool children, room;
  } const kCases[] = {
      {"no limits", 0, 0, false, 1000, 1000, true, true},
      {"below both", 3, 4, false, 2, 3, true, true},
      {"at both", 3, 4, false, 3, 4, false, false},
      {"beyond both", 3, 4, false, 5, 9, false, false},
      {"depth 0 level by level keeps the root a leaf", 0, 0, true, 0, 1000, false, true},
      {"level by level below the depth", 2, 0, true, 1, 1000, true, true},
      {"level by level at the depth", 2, 0, true, 2, 1000, false, true},
      {"level by level has no leaf limit", 2, 3, true, 0, 3, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    param.max_depth = c.max_depth;
    param.max_leaves = c.max_leaves;
    const GrowthLimits limits =
        c.level_by_level ? GrowthLimits::level_by_level(param) : GrowthLimits::of(param);
    EXPECT_EQ(limits.children_allowed(c.depth), c.children);
    EXPECT_EQ(limits.room_for_leaf(c.leaves), c.room);
  }
}

}  // namespace
}  // namespace kestrum
