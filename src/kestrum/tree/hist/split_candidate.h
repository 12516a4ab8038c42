// What every search of one (node, feature) pair shares: the feature's bins, the split gain it
// asks for, and when a candidate counts.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "kestrum/data/cuts.h"
#include "kestrum/stats/grad_stats.h"
#include "kestrum/tree/hist/split_search.h"
#include "kestrum/tree/split_rules.h"

namespace kestrum {

inline bool positive_finite(float x) { return std::isfinite(x) && x > 0.0f; }

// A feature's bins and the node's view of them.
struct FeatureBins {
  uint32_t begin;
  uint32_t end;
  uint32_t count() const { return end - begin; }
};

inline FeatureBins bins_of(const HistogramCuts& cuts, uint32_t f) {
  return {cuts.cut_ptrs[f], cuts.cut_ptrs[f + 1]};
}

// The split gain of the evaluator, or its PlainGain when it reads no weights: the same value
// without the two divisions per candidate that the weights take.
struct SplitGain {
  const SplitInputs& in;
  uint64_t nid;
  uint32_t feature;
  bool plain;
  PlainGain plain_gain;

  float operator()(const GradStats& left, const GradStats& right) const {
    if (!plain) return in.evaluator.calc_split_gain(nid, feature, in.param, left, right);
    return plain_gain(left, right);
  }
};

inline SplitGain split_gain(const SplitInputs& in, uint64_t nid, uint32_t feature) {
  return {in, nid, feature, !in.evaluator.reads_weights(in.param), PlainGain::of(in.param)};
}

// A candidate's loss change, or none when its gain or loss change is not usable.
inline bool loss_change(float gain, float node_gain, float& loss) {
  loss = gain - node_gain;
  return usable_candidate(gain, loss);
}

inline GradStats bin_total(std::span<const GradStats> hist, FeatureBins fb) {
  GradStats sum;
  for (uint32_t b = fb.begin; b < fb.end; ++b) sum += hist[b];
  return sum;
}

}  // namespace kestrum
