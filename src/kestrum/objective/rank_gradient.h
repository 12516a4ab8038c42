// The ranking gradient spread over the pool's workers. Query groups write disjoint rows and each
// group's pairs depend only on the group, the iteration and the position-bias factors, which a
// call does not change; so groups run in pieces on any worker, and only the position-bias
// accumulators, whose f64 sums run group after group, are added afterwards in that order.
#pragma once

#include <span>
#include <vector>

#include "kestrum/objective/ideal_dcgs.h"
#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_settings.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

class RankGradient {
 public:
  // The plain gradient's result, bit for bit, at any thread count: adds every group's pair
  // gradients into `out` (zeroed, one pair per margin) and the pairs' terms to `bias`.
  void run(const RankInputs& in, PositionBias* bias, std::span<GradientPair> out);

 private:
  // Each piece's position-bias terms in pair order; kept so that no call allocates them anew.
  std::vector<std::vector<PairBiasTerms>> piece_terms_;
  IdealDcgs ideal_dcgs_;
};

}  // namespace kestrum
