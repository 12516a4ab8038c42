// A block of numerical split candidates, as both growers search them: their loss changes (under
// the plain gain lane by lane, so the compiler vectorises the divisions, each lane calling the
// same rules as the scalar gain; under any other gain one at a time) and the one the search keeps.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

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

// The same for any split gain, `gain(left, right)`, one candidate at a time: the searches whose
// gain reads weights.
template <class Gain>
void loss_changes_of(const Gain& gain, float node_gain, const CandidateSums& acc,
                     const GradStats& total, bool acc_is_left, uint32_t n, float* loss) {
  for (uint32_t j = 0; j < n; ++j) {
    const GradStats a{acc.grad[j], acc.hess[j]};
    const GradStats rest = total - a;
    const float g = acc_is_left ? gain(a, rest) : gain(rest, a);
    const float change = g - node_gain;
    loss[j] = usable_candidate(g, change) ? change : -std::numeric_limits<float>::infinity();
  }
}

// The candidate among loss[0 .. n) that offering them one by one against `best` keeps: the first
// occurrence of their largest value when that beats `best`, else n. Comparisons are strict and a
// NaN never compares larger, so NaNs never win; a zero of either sign stands for both. The largest
// is found lane by lane, where the one-by-one comparison is a chain as long as the block; short
// blocks (small nodes) keep the chain, which is cheaper than setting up the lanes.
inline uint32_t first_largest(const float* loss, uint32_t n, float best) {
  constexpr uint32_t kLanes = 16;
  if (n < kLanes) {
    uint32_t winner = n;
    for (uint32_t j = 0; j < n; ++j) {
      if (loss[j] > best) {
        best = loss[j];
        winner = j;
      }
    }
    return winner;
  }
  // Most blocks hold no better candidate: a test of every lane at once finds that without
  // the reduction that picking one takes.
  uint32_t beats = 0;
  for (uint32_t j = 0; j < n; ++j) beats |= static_cast<uint32_t>(loss[j] > best);
  if (beats == 0) return n;
  std::array<float, kLanes> lane;
  lane.fill(best);
  uint32_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (uint32_t l = 0; l < kLanes; ++l) lane[l] = loss[j + l] > lane[l] ? loss[j + l] : lane[l];
  }
  for (; j < n; ++j) lane[0] = loss[j] > lane[0] ? loss[j] : lane[0];
  float top = best;
  for (const float v : lane) top = v > top ? v : top;
  if (!(top > best)) return n;
  uint32_t winner = 0;
  while (!(loss[winner] == top)) ++winner;
  return winner;
}

}  // namespace kestrum
