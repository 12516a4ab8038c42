// How much swapping two documents of a query group changes the group's NDCG or MAP: the weights
// of the ndcg and map ranking objectives' pair gradients. Positions are rank positions (the
// group's documents ordered by prediction) and `ranked` holds the labels in that order.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum {

// 1 / (ideal DCG over the first k labels sorted descending), or 0 when the ideal DCG is exactly
// 0; a NaN ideal DCG gives NaN. `scratch` receives the sorted labels.
double inv_idcg(std::span<const float> ranked, size_t k, bool exp_gain,
                std::vector<float>& scratch);

// |NDCG change| of swapping the higher-labelled document at rank position h with the
// lower-labelled one at l, from their gains and their positions' discounts (RankDiscounts).
inline double ndcg_delta(double inv_idcg, double gain_h, double gain_l, double discount_h,
                         double discount_l) {
  return std::abs(inv_idcg * (gain_h - gain_l) * (discount_h - discount_l));
}

// Running sums of the labels and of the average-precision terms in rank order.
class MapStats {
 public:
  // Rebuilds the sums for a group; the storage is reused from group to group.
  void build(std::span<const float> ranked);
  // |MAP change| of swapping the documents at rank positions a and b (a != b); 0 when the
  // group's labels do not sum above 0.
  double delta(std::span<const float> ranked, uint32_t a, uint32_t b) const;

 private:
  std::vector<double> cum_;  // labels summed over rank positions 0..r
  std::vector<double> ap_;   // y_q × cum_[q] / (q + 1) summed over q <= r
};

}  // namespace kestrum
