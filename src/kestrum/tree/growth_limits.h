// How deep a tree may grow and how many leaves it may have, read once: the histogram grower reads
// a limit of 0 (or less) as none, prune only a depth of 0, and the exact grower, which grows level
// by level, a depth of 0 as a root that stays a leaf.
#pragma once

#include <cstdint>
#include <limits>

#include "kestrum/tree/param.h"

namespace kestrum {

class GrowthLimits {
 public:
  // max_depth and max_leaves of 0 (or less) mean no limit.
  GrowthLimits(int32_t max_depth, int32_t max_leaves)
      : max_depth_(max_depth > 0 ? max_depth : kNone),
        max_leaves_(max_leaves > 0 ? max_leaves : kNone) {}
  static GrowthLimits of(const TrainParam& p) { return {p.max_depth, p.max_leaves}; }

  // Prune's reading: a depth of 0 means no limit, and any other, a negative one too, is the last
  // depth whose nodes may keep children.
  static GrowthLimits for_prune(int32_t max_depth) {
    GrowthLimits limits(0, 0);
    if (max_depth != 0) limits.max_depth_ = max_depth;
    return limits;
  }

  // The exact grower's reading: a depth of 0 (or less) lets no node have children; no leaf limit.
  static GrowthLimits level_by_level(const TrainParam& p) {
    GrowthLimits limits(0, 0);
    limits.max_depth_ = p.max_depth;
    return limits;
  }

  // Whether a node at `depth` (the root's is 0) may have children.
  bool children_allowed(int64_t depth) const { return depth < max_depth_; }
  // Whether a tree of `count` leaves may split one more.
  bool room_for_leaf(int64_t count) const { return count < max_leaves_; }
  // Whether `depth`, or `count` leaves, is the limit itself; never without a limit.
  bool at_depth_limit(int64_t depth) const { return depth == max_depth_; }
  bool at_leaf_limit(int64_t count) const { return count == max_leaves_; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  int64_t max_depth_;
  int64_t max_leaves_;
};

}  // namespace kestrum
