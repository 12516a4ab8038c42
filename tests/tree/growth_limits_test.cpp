// Growth limits: 0 as no limit for the histogram grower, as a root that stays a leaf for the exact
// grower, and only 0 as none for prune, where a negative depth refuses children everywhere; the
// limit itself is the first depth or count refused.
#include "kestrum/tree/growth_limits.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrum {
namespace {

// The three ways a grower or prune can read the same depth and leaf parameters.
enum class Reading { Histogram, LevelByLevel, Prune };

// for_prune takes only max_depth, so the prune cases ignore max_leaves.
GrowthLimits read_as(Reading reading, const TrainParam& param) {
  switch (reading) {
    case Reading::Histogram:
      return GrowthLimits::of(param);
    case Reading::LevelByLevel:
      return GrowthLimits::level_by_level(param);
    case Reading::Prune:
      return GrowthLimits::for_prune(param.max_depth);
  }
  // This is reached only if `reading` holds a value outside the three enumerators.
  return GrowthLimits::of(param);
}

TEST(GrowthLimits, ReadEachLimitAsItsGrowerDoes) {
  using enum Reading;
  TrainParam param;
  // `depth` and `leaves` are the probed values. The four flags are the answers expected from the
  // four queries, in the order the loop asks them.
  struct Case {
    const char* name;
    int32_t max_depth, max_leaves;
    Reading reading;
    int64_t depth, leaves;
    bool children, room, at_depth, at_leaves;
  } const kCases[] = {
      {"no limits", 0, 0, Histogram, 1000, 1000, true, true, false, false},
      {"negative limits are none", -1, -1, Histogram, 1000, 1000, true, true, false, false},
      {"below both", 3, 4, Histogram, 2, 3, true, true, false, false},
      {"at both", 3, 4, Histogram, 3, 4, false, false, true, true},
      {"beyond both", 3, 4, Histogram, 5, 9, false, false, false, false},
      {"depth 0 level by level keeps the root a leaf", 0, 0, LevelByLevel, 0, 1000, false, true,
       true, false},
      {"level by level below the depth", 2, 0, LevelByLevel, 1, 1000, true, true, false, false},
      {"level by level at the depth", 2, 0, LevelByLevel, 2, 1000, false, true, true, false},
      {"level by level has no leaf limit", 2, 3, LevelByLevel, 0, 3, true, true, false, false},
      {"prune without a depth", 0, 0, Prune, 1000, 1000, true, true, false, false},
      {"prune below the depth", 2, 0, Prune, 1, 1000, true, true, false, false},
      {"prune at the depth", 2, 0, Prune, 2, 1000, false, true, true, false},
      {"prune with depth -1 keeps no children", -1, 0, Prune, 0, 1000, false, true, false, false},
  };
  // One TrainParam is reused across cases. Both limits are set in every case, so no earlier case
  // leaks into a later one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    param.max_depth = c.max_depth;
    param.max_leaves = c.max_leaves;
    const GrowthLimits limits = read_as(c.reading, param);
    EXPECT_EQ(limits.children_allowed(c.depth), c.children);
    EXPECT_EQ(limits.room_for_leaf(c.leaves), c.room);
    // The at-limit queries hold only on equality. For limits 3 and 4, the "at both" case (depth 3,
    // 4 leaves) is at both limits. The "beyond both" case (depth 5, 9 leaves) is at neither, yet
    // children and room are still refused.
    EXPECT_EQ(limits.at_depth_limit(c.depth), c.at_depth);
    EXPECT_EQ(limits.at_leaf_limit(c.leaves), c.at_leaves);
  }
}

}  // namespace
}  // namespace kestrum
