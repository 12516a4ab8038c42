// The best-split record with the one replace rule all split searches share: ties go to the lower
// feature, never to the order a search happens to visit.
#pragma once

#include <cstdint>

#include "kestrum/stats/grad_stats.h"

namespace kestrum {

// Both growers split a node only when its loss change is above this.
inline constexpr float kMinSplitLossChange = 1e-6f;

// The best split found so far for one node. A default entry means "no split" and loses to any
// candidate whose loss change is not greater than 0.
struct SplitEntry {
  static constexpr uint32_t kDefaultLeftBit = 0x80000000u;

  float loss_chg = 0.0f;
  uint32_t sindex = 0;  // feature in bits 0-30, default-left flag in bit 31
  float split_value = 0.0f;
  bool is_cat = false;
  GradStats left_sum;
  GradStats right_sum;

  uint32_t split_index() const { return sindex & ~kDefaultLeftBit; }
  bool default_left() const { return (sindex & kDefaultLeftBit) != 0; }
  static uint32_t pack_sindex(uint32_t feature, bool default_left) {
    return (feature & ~kDefaultLeftBit) | (default_left ? kDefaultLeftBit : 0u);
  }

  // Whether a candidate (loss change, feature) would replace this entry: ties and NaN
  // comparisons go to a lower feature; the same or a higher feature needs a strictly larger
  // loss change.
  bool needs_replace(float candidate_loss, uint32_t feature) const {
    if (feature < split_index()) return !(loss_chg > candidate_loss);
    return candidate_loss > loss_chg;
  }

  // Takes every field of `candidate` when it wins by `needs_replace`; reports whether it did.
  // Callers that keep a category bitset beside the entry take it on a true result.
  bool update(const SplitEntry& candidate) {
    if (!needs_replace(candidate.loss_chg, candidate.split_index())) return false;
    *this = candidate;
    return true;
  }

  // The same, for a candidate given field by field so hot loops build nothing that loses.
  bool update(float candidate_loss, uint32_t feature, bool default_left, float value, bool cat,
              const GradStats& left, const GradStats& right) {
    if (!needs_replace(candidate_loss, feature)) return false;
    loss_chg = candidate_loss;
    sindex = pack_sindex(feature, default_left);
    split_value = value;
    is_cat = cat;
    left_sum = left;
    right_sum = right;
    return true;
  }
};

}  // namespace kestrum
