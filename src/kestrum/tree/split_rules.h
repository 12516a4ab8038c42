// The arithmetic every split search shares: the soft threshold, one side's gain, the
// minimum-hessian test (each grower's reading) and the filters on candidates. Scalar searches call
// these directly and the lane-by-lane kernels call them inside loops the compiler vectorises, so
// each formula, with its precision and operation order, is written once. Where one rule has two
// forms, each the cheaper for its callers (the signed soft threshold and its magnitude; the hessian
// test as one comparison), tests hold them equal bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kestrum/tree/param.h"
#include "kestrum/tree/split_entry.h"

namespace kestrum {

// How a rule chooses between two values, each given as a function that computes it; the result
// is the same either way. A branch computes only the value it takes, which is the cheapest in
// scalar code. The compiler vectorises a loop only where a bit mask chooses: every value is then
// computed on every lane, whereas it will not move an f64 operation, which may trap, out from
// under a branch.
struct ByBranch {
  template <class T, class F>
  static double pick(bool which, T&& if_true, F&& if_false) {
    return which ? if_true() : if_false();
  }
};
struct ByMask {
  template <class T, class F>
  static double pick(bool which, T&& if_true, F&& if_false) {
    const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(which);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(if_true()) & mask) |
                                 (std::bit_cast<uint64_t>(if_false()) & ~mask));
  }
};

// |soft_threshold(g, alpha)|, the magnitude of G shrunk towards 0 by `alpha`: 0 inside
// [-alpha, alpha] and for NaN. For alpha >= 0, which validation guarantees, the negative side
// rounds exactly as its mirror image. A branch on it stays predictable where the sign of G flips
// from one candidate to the next, as it does near a node's zero-sum point.
template <class Choice = ByBranch>
inline double shrunk_magnitude(double g, double alpha) {
  const double m = std::fabs(g) - alpha;
  return Choice::pick(
      m > 0.0, [&] { return m; }, [] { return 0.0; });
}

// G shrunk towards 0 by `alpha`: G - alpha above alpha, G + alpha below -alpha, otherwise +0
// (also for NaN). Its magnitude is shrunk_magnitude, bit for bit; the weights need the sign, the
// gains only the magnitude, and each form is the cheaper one for its callers.
inline double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

// The gain of one side of a split whose hessian sum is positive, under no step cap: T^2 / (H +
// lambda) with T the soft-thresholded G; the square and the sum in f64, each narrowed to f32
// before the division.
template <class Choice = ByBranch>
inline float side_gain(double g, double h, double alpha, double lambda) {
  const double t = shrunk_magnitude<Choice>(g, alpha);
  return static_cast<float>(t * t) / static_cast<float>(h + lambda);
}

// The least hessian sum a side of a split may have: h >= it is the test "h > 0 and not h <
// min_child_weight" (in f64) as one comparison, since h > 0 is h >= the smallest positive
// double; a NaN limit leaves only h > 0.
inline double min_side_hessian(float min_child_weight) {
  const auto mcw = static_cast<double>(min_child_weight);
  constexpr double kPositive = std::numeric_limits<double>::denorm_min();
  return mcw > kPositive ? mcw : kPositive;
}

// Whether a candidate reaches the search, in either grower: its gain finite and its loss change
// not infinite.
inline bool usable_candidate(float gain, float loss_change) {
  return (std::fabs(gain) <= std::numeric_limits<float>::max()) &
         (std::fabs(loss_change) != std::numeric_limits<float>::infinity());
}

// Whether the best of one search task (a feature of a node, or of a block of nodes) goes on to
// meet its node's best, in either grower: not with an infinite loss change.
inline bool joins_node_best(const SplitEntry& best) { return !std::isinf(best.loss_chg); }

// The split gain without monotone bounds or a step cap, where it reads no weights: the two side
// gains when both sides are admitted, else -infinity.
struct PlainGain {
  double alpha;
  double lambda;
  double min_hessian;  // see min_side_hessian; NaN admits nothing

  static PlainGain of(const TrainParam& p) {
    return {static_cast<double>(p.alpha), static_cast<double>(p.lambda),
            min_side_hessian(p.min_child_weight)};
  }
  // The exact scan's: the same, but a NaN min_child_weight admits nothing. The scan tests both
  // sides with admits() before asking for any gain, weighted or not; under a number that test is
  // implied by the gain's own.
  static PlainGain for_exact_scan(const TrainParam& p) {
    PlainGain gain = of(p);
    if (std::isnan(p.min_child_weight)) gain.min_hessian = std::numeric_limits<double>::quiet_NaN();
    return gain;
  }

  // Both sides reach min_hessian; written so that NaN sums are refused.
  bool admits(double left_hess, double right_hess) const {
    return (left_hess >= min_hessian) & (right_hess >= min_hessian);
  }
  // side_gain of an admitted side.
  template <class Choice = ByBranch>
  float side(double g, double h) const {
    return side_gain<Choice>(g, h, alpha, lambda);
  }

  float operator()(const GradStats& left, const GradStats& right) const {
    if (!admits(left.sum_hess, right.sum_hess)) return -std::numeric_limits<float>::infinity();
    return side(left.sum_grad, left.sum_hess) + side(right.sum_grad, right.sum_hess);
  }
};

}  // namespace kestrum
