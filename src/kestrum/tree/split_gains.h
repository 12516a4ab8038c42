// Loss changes of a block of numerical split candidates under the plain gain (no monotone bounds,
// no step cap), lane by lane so the compiler vectorises the divisions; each lane calls the same
// rules as the scalar gain, so the values are equal.
#pragma once

#include <cstdint>

#include "kestrum/tree/param.h"
#include "kestrum/tree/split_rules.h"

namespace kestrum {

// The most candidates one call takes.
inline constexpr uint32_t kGainLanes = 64;

// The running sums of one scan's candidates, in scan order; the other side is `total` - acc.
struct CandidateSums {
  alignas(64) double grad[kGainLanes];
  alignas(64) double hess[kGainLanes];
};

// loss[j] = gain(left, right) - node_gain of candidate j < n, with left = acc and right = total -
// acc when `acc_is_left` (the other way round otherwise); -infinity where a side is not admitted
// or the candidate is not usable (usable_candidate). A usable candidate's value is bit-identical
// to the scalar one.
void plain_loss_changes(const PlainGain& gain, float node_gain, const CandidateSums& acc,
                        const GradStats& total, bool acc_is_left, uint32_t n, float* loss);

}  // namespace kestrum
