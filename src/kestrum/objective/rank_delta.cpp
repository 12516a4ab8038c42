// NDCG and MAP swap deltas for the ranking objective.
#include "kestrum/objective/rank_delta.h"

#include <algorithm>
#include <cmath>

#include "kestrum/stats/rank_discount.h"
#include "kestrum/stats/rank_gain.h"
#include "kestrum/stats/rank_order.h"

namespace kestrum {

double inv_idcg(std::span<const float> ranked, size_t k, bool exp_gain,
                std::vector<float>& scratch) {
  // Sorting a copy leaves the caller's ranked labels untouched.
  scratch.assign(ranked.begin(), ranked.end());
  sort_descending(scratch);
  const RankDiscounts& discounts = RankDiscounts::get();
  double ideal = 0.0;
  // At most k positions count; k 0 or an empty group sums to 0 and so returns 0.
  for (size_t i = 0; i < std::min(k, scratch.size()); ++i) {
    ideal += relevance_gain(scratch[i], exp_gain) / discounts.log2_position(i);
  }
  return ideal == 0.0 ? 0.0 : 1.0 / ideal;
}

void MapStats::build(std::span<const float> ranked) {
  cum_.resize(ranked.size());
  ap_.resize(ranked.size());
  double cum = 0.0;
  double ap = 0.0;
  // E.g. labels [1, 0, 1] give cum_ [1, 1, 2] and ap_ [1, 1, 1.667], the last step adding 1·2/3.
  for (size_t r = 0; r < ranked.size(); ++r) {
    const double y = ranked[r];
    cum += y;
    ap += y * cum / static_cast<double>(r + 1);
    cum_[r] = cum;
    ap_[r] = ap;
  }
}

double MapStats::delta(std::span<const float> ranked, uint32_t a, uint32_t b) const {
  const double total = cum_.back();
  if (total <= 0.0) return 0.0;  // a NaN total goes on
  const uint32_t lo = std::min(a, b);
  const uint32_t hi = std::max(a, b);
  // These are the AP terms strictly between the two positions; adjacent positions give 0.
  const double between = ap_[hi - 1] - ap_[lo];
  const double lo_rank = static_cast<double>(lo) + 1.0;
  const double hi_rank = static_cast<double>(hi) + 1.0;
  // E.g. with [1, 0, 1], swapping positions 0 and 1 takes the second branch: (1/1 − 1/2 + 0)/2 =
  // 0.25, the drop of MAP from 0.833 to 0.583.
  if (ranked[hi] > ranked[lo]) {
    return std::abs((cum_[hi] / hi_rank - (cum_[lo] + 1.0) / lo_rank - between) / total);
  }
  return std::abs((cum_[lo] / lo_rank - cum_[hi] / hi_rank + between) / total);
}

}  // namespace kestrum
