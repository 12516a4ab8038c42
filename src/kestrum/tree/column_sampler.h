// The features a grower may split on: a subset per tree, per depth and per node, each drawn
// from the fit's generator in a fixed order so feature sets depend only on the seed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kestrum/rng.h"
#include "kestrum/tree/param.h"

namespace kestrum {

// Ascending feature indices; immutable and shared, so parallel tasks hold it without copying.
using FeatureList = std::shared_ptr<const std::vector<uint32_t>>;

// A random `fraction` of `list` (at least one feature, ascending), or `list` itself when the
// fraction is 1. Anything else takes exactly one output of `rng`, even for an empty list.
FeatureList col_sample(const FeatureList& list, Mt19937& rng, float fraction);

// Used only on its grower's thread; the lists it returns stay valid after later resets.
class ColumnSampler {
 public:
  // Copies the three colsample fractions; no tree set until the first `reset`.
  explicit ColumnSampler(const TrainParam& p);

  // Starts a tree over features [0, n): draws the tree set and forgets the level sets.
  void reset(uint32_t n, Mt19937& rng);

  // The features allowed at a node of `depth`: the depth's stored set, or a fresh per-node draw
  // from it when `colsample_bynode` is below 1.
  FeatureList feature_set(int32_t depth, Mt19937& rng);

  const FeatureList& tree_set() const { return tree_set_; }

 private:
  FeatureList tree_set_;
  std::map<int32_t, FeatureList> level_sets_;
  float colsample_bytree_;
  float colsample_bylevel_;
  float colsample_bynode_;
};

}  // namespace kestrum
