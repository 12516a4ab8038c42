// Loss changes of a block of numerical split candidates under the plain gain (no monotone bounds,
// no step cap), lane by lane so the compiler vectorises the divisions; each lane is computed with
// the same operations in the same order as the evaluator's scalar gain, so the values are equal.
#pragma once

#include <cstdint>

#include "kestrum/tree/param.h"

namespace kestrum {

// The most candidates one call takes.
inline constexpr uint32_t kGainLanes = 64;

// The running sums of one scan's candidates, in scan order; the other side is `total` - acc.
struct CandidateSums {
  alignas(64) double grad[kGainLanes];
  alignas(64) double hess[kGainLanes];
};

// The parameters the plain gain reads.
struct PlainGain {
  double alpha;
  double lambda;
  double min_child_weight;
  float node_gain;

  static PlainGain of(const TrainParam& p, float node_gain) {
    return {static_cast<double>(p.alpha), static_cast<double>(p.lambda),
            static_cast<double>(p.min_child_weight), node_gain};
  }
};

// loss[j] = gain(left, right) - node_gain of candidate j < n, with left = acc and right = total -
// acc when `acc_is_left` (the other way round otherwise); -infinity where the candidate is not
// usable: a side's hessian not positive or below min_child_weight, a gain that is not finite or a
// loss change that is infinite. A usable candidate's value is bit-identical to the scalar one.
void plain_loss_changes(const PlainGain& gain, const CandidateSums& acc, const GradStats& total,
                        bool acc_is_left, uint32_t n, float* loss);

}  // namespace kestrum
