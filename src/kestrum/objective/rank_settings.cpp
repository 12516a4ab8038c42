// The group ratio and factor of the ranking gradient.
#include "kestrum/objective/rank_settings.h"

namespace kestrum {

float LambdaRankSettings::group_factor(double lambda_sum, double ratio,
                                       std::optional<float> group_weight) const {
  double f = 1.0;
  if (normalize && pairing == LambdarankPairing::TopK) {
    // A pair sum of 3 gives log2(4) / 3 = 2/3; a sum not above 0 leaves 1.
    f = lambda_sum > 0.0 ? std::log2(1.0 + lambda_sum) / lambda_sum : 1.0;
  } else if (normalize && num_pair_per_sample) {
    f = 1.0 / static_cast<double>(*num_pair_per_sample);
  }
  float factor = static_cast<float>(f * ratio);
  if (group_weight) factor *= *group_weight;
  return factor;
}

double group_ratio(const MetaInfo& info, size_t num_groups) {
  const double g = static_cast<double>(num_groups);
  // Per-row weights, or no weights, leave the ratio at 1.
  if (!info.weights || info.weights->size() != num_groups) return 1.0;
  double total = 0.0;
  for (const float w : *info.weights) total += w;
  // Four groups weighing 2 in all give 2, so the scaled group weights average 1.
  return total > 0.0 ? g / total : 1.0;
}

}  // namespace kestrum
