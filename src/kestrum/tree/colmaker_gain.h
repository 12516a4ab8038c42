// The split gain the exact scan evaluates at nearly every column entry: both sides' hessian
// limits in one test and, without monotone constraints or a step cap, the two side gains from
// constants held by value, so that the scan's stores do not force them to be reloaded.
#pragma once

#include <cmath>
#include <limits>

#include "kestrum/tree/evaluator.h"
#include "kestrum/tree/param.h"

namespace kestrum {

// Both sides' hessian sums reach min_child_weight and are positive; NaN sums or a NaN limit
// never pass.
class HessianBar {
 public:
  explicit HessianBar(float min_child_weight)
      : bar_(std::isnan(min_child_weight)
                 ? std::numeric_limits<double>::quiet_NaN()
                 // h > 0 is h >= the smallest subnormal, so one bound covers both tests.
                 : std::fmax(static_cast<double>(min_child_weight),
                             std::numeric_limits<double>::denorm_min())) {}

  // Both sides against one bound.
  bool admits(const GradStats& left, const GradStats& right) const {
    return (left.sum_hess >= bar_) & (right.sum_hess >= bar_);
  }

 private:
  double bar_;
};

// node_gain(left) + node_gain(right) for sides the bar admits, -infinity for the others; valid
// only without monotone constraints and with max_delta_step 0, where the gain ignores weights.
class UnweightedSplitGain {
 public:
  explicit UnweightedSplitGain(const TrainParam& p)
      : bar_(p.min_child_weight), alpha_(p.alpha), lambda_(static_cast<double>(p.lambda)) {}

  float operator()(const GradStats& left, const GradStats& right) const {
    if (!bar_.admits(left, right)) return -std::numeric_limits<float>::infinity();
    return side(left) + side(right);
  }

 private:
  // node_gain of an admitted side, whose hessian sum is positive.
  float side(const GradStats& s) const {
    const double t = shrunk_magnitude(s.sum_grad, alpha_);
    return static_cast<float>(t * t) / static_cast<float>(s.sum_hess + lambda_);
  }

  HessianBar bar_;
  float alpha_;
  double lambda_;
};

}  // namespace kestrum
