// What one ranking gradient call reads besides the data, and the rules both of its schedules
// share: the pair's logistic gradient, the score-gap scaling and the per-group factor.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kestrum/data/dmatrix.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// The metric whose change weighs a pair: none (1), NDCG or MAP.
enum class LambdaRankKind : uint8_t { Pairwise, Ndcg, Map };

struct LambdaRankSettings {
  LambdaRankKind kind = LambdaRankKind::Pairwise;
  LambdarankPairing pairing = LambdarankPairing::TopK;
  std::optional<uint32_t> num_pair_per_sample;
  bool normalize = false;
  bool score_gap = false;
  bool exp_gain = false;

  static constexpr uint32_t kDefaultTopK = 32;

  // Top positions paired under top-k pairing.
  uint32_t top_k() const { return num_pair_per_sample.value_or(kDefaultTopK); }
  // Partners drawn per document under sampled pairing.
  uint32_t rounds() const { return num_pair_per_sample.value_or(1); }
  // Positions the ideal DCG of a group of `size` documents sums over.
  size_t ideal_positions(size_t size) const {
    return pairing == LambdarankPairing::TopK ? std::min<size_t>(top_k(), size) : size;
  }
  // The factor of a group whose pairs sum to `lambda_sum`: the normalisation times `ratio` in
  // f32, times the group's own weight when the weights hold one per group.
  float group_factor(double lambda_sum, double ratio, std::optional<float> group_weight) const;
};

// One gradient call's inputs: the margins, their side information and query groups (already
// checked against both), the iteration, and the group ratio.
struct RankInputs {
  const LambdaRankSettings& settings;
  std::span<const float> margins;
  const MetaInfo& info;
  std::span<const std::pair<uint64_t, uint64_t>> groups;
  uint32_t iteration;
  double ratio;

  // weights[g] when the weights hold one per group.
  std::optional<float> group_weight(size_t g) const {
    if (!info.weights || info.weights->size() != groups.size()) return std::nullopt;
    return (*info.weights)[g];
  }
};

// G / (the weights' sum) when there is one weight per group, else 1; 1 when that sum is not
// above 0.
double group_ratio(const MetaInfo& info, size_t num_groups);

// The pair's probability m: the logistic of the higher-labelled document's score sh minus the
// lower one's sl, in f32, widened; in two steps, so that a loop of pairs can take the library's
// exp apart from the division, which then vectorises.
inline float pair_exp_arg(float sh, float sl) { return -(sh - sl); }
inline float pair_exp(float sh, float sl) { return std::exp(pair_exp_arg(sh, sl)); }
inline double probability_of_exp(float e) { return static_cast<double>(1.0f / (1.0f + e)); }
inline double pair_probability(float sh, float sl) { return probability_of_exp(pair_exp(sh, sl)); }

// The pair's gradient and hessian at probability m and weight d.
struct PairLambda {
  double grad;
  double hess;
};
inline PairLambda pair_lambda(double m, double d) {
  return {d * (m - 1.0), 2.0 * d * std::max(m * (1.0 - m), 1e-16)};
}

// d divided by the score gap (in f32, widened) plus 0.01.
inline double gap_scaled(double d, float sh, float sl) {
  return d / (static_cast<double>(std::fabs(sh - sl)) + 0.01);
}

}  // namespace kestrum
