// Leaf weights and split gains from gradient sums (L1, L2, max_delta_step, min_child_weight),
// and the per-node weight bounds that enforce monotone constraints. Inline: these run for every
// candidate split of every grower.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/parameters/tree.h"
#include "kestrum/tree/param.h"
#include "kestrum/tree/split_rules.h"

namespace kestrum {

inline constexpr float kUnboundedLower = std::numeric_limits<float>::lowest();
inline constexpr float kUnboundedUpper = std::numeric_limits<float>::max();

// The regularised Newton step, capped by `max_delta_step`; 0 when H <= 0. No monotone clamp.
inline float unclamped_weight(const TrainParam& p, const GradStats& s) {
  if (s.sum_hess <= 0.0) return 0.0f;
  const double t = soft_threshold(s.sum_grad, static_cast<double>(p.alpha));
  double w = -t / (s.sum_hess + static_cast<double>(p.lambda));
  // A NaN cap counts as set, and then never caps.
  if (p.max_delta_step != 0.0f && std::abs(w) > static_cast<double>(p.max_delta_step)) {
    w = std::copysign(std::abs(static_cast<double>(p.max_delta_step)), w);
  }
  return static_cast<float>(w);
}

// Gain of one node (or one side of a split) with sums `s` and weight `w`; 0 when H <= 0.
inline float node_gain(const TrainParam& p, const GradStats& s, float w) {
  if (s.sum_hess <= 0.0) return 0.0f;
  if (p.max_delta_step != 0.0f) {
    // A capped weight is no longer the optimum, so the gain is evaluated at w itself (f32).
    const auto g = static_cast<float>(s.sum_grad);
    const auto h = static_cast<float>(s.sum_hess);
    float t1 = (h + p.lambda) * w;
    t1 = t1 * w;
    const float t2 = (g + g) * w;
    const float sum = t1 + t2;
    const float u = (p.alpha + p.alpha) * std::abs(w);
    return -(u + sum);
  }
  return side_gain(s.sum_grad, s.sum_hess, static_cast<double>(p.alpha),
                   static_cast<double>(p.lambda));
}

// One per grower. Bounds exist only when some feature is constrained; node ids and features
// outside them, or inverted / NaN bounds, stop the process.
class SplitEvaluator {
 public:
  // Codes are cut or padded (with "none") to `num_feature` entries.
  SplitEvaluator(std::span<const MonotoneConstraint> codes, uint64_t num_feature);

  // The node's weight, clamped to its bounds when monotone constraints are active.
  float calc_weight(const TrainParam& p, uint64_t nid, const GradStats& s) const {
    const float w = unclamped_weight(p, s);
    return has_monotone_ ? clamp_to_bounds(nid, w) : w;
  }

  // Gain of the two sides of splitting `nid` on `feature` (both weights clamped to nid's
  // bounds), or -infinity when a side fails the hessian limits or the monotone direction.
  float calc_split_gain(uint64_t nid, uint32_t feature, const TrainParam& p, const GradStats& left,
                        const GradStats& right) const {
    constexpr float kRejected = -std::numeric_limits<float>::infinity();
    const PlainGain plain = PlainGain::of(p);
    if (!plain.admits(left.sum_hess, right.sum_hess)) return kRejected;
    if (!reads_weights(p)) {
      return plain.side(left.sum_grad, left.sum_hess) + plain.side(right.sum_grad, right.sum_hess);
    }
    const float wl = calc_weight(p, nid, left);
    const float wr = calc_weight(p, nid, right);
    const float gain = node_gain(p, left, wl) + node_gain(p, right, wr);
    if (has_monotone_) {
      const int32_t dir = direction(feature);
      if (dir > 0 && !(wr >= wl)) return kRejected;
      if (dir < 0 && !(wl >= wr)) return kRejected;
    }
    return gain;
  }

  // Gives children `left` and `right` of `nid` the parent's bounds, split at the mean of their
  // weights when `feature` is constrained. Does nothing without monotone constraints.
  void add_split(uint64_t nid, uint64_t left, uint64_t right, uint32_t feature, float wl, float wr);

  // Refills every bound with its unbounded value, keeping the count (before each further tree).
  void reset_bounds();

  // Whether calc_split_gain reads the side weights: with monotone constraints or a step cap.
  // Otherwise it is the PlainGain of the parameters.
  bool reads_weights(const TrainParam& p) const {
    return has_monotone_ || p.max_delta_step != 0.0f;
  }

  bool has_monotone() const { return has_monotone_; }
  // -1 decreasing, 0 none, +1 increasing, one per feature.
  std::span<const int32_t> monotone() const { return monotone_; }
  std::span<const float> lower_bounds() const { return lower_; }
  std::span<const float> upper_bounds() const { return upper_; }

 private:
  static constexpr size_t kInitialBounds = 256;

  int32_t direction(uint32_t feature) const {
    if (feature >= monotone_.size()) [[unlikely]]
      fatal("monotone feature index out of range");
    return monotone_[feature];
  }
  float clamp_to_bounds(uint64_t nid, float w) const {
    if (nid >= lower_.size()) [[unlikely]]
      fatal("monotone bound node id out of range");
    const float lo = lower_[nid];
    const float hi = upper_[nid];
    if (!(lo <= hi)) [[unlikely]]
      fatal("monotone bounds inverted or NaN");
    if (w < lo) w = lo;
    if (w > hi) w = hi;
    return w;
  }

  std::vector<int32_t> monotone_;
  std::vector<float> lower_;
  std::vector<float> upper_;
  bool has_monotone_ = false;
};

}  // namespace kestrum
