// The feature selectors of the linear booster: in which order, and how many times, one boosting
// iteration updates the feature weights of each output group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/csc.h"
#include "kestrum/parameters/linear.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

// The booster's state a selector reads: current weights (feature f, group g at
// f × num_output_group + g), working gradients, scaled L1 and L2 terms and column pages.
struct SelectorInputs {
  std::span<const float> weights;
  std::span<const GradientPair> gpair;
  double alpha_n = 0.0;
  double lambda_n = 0.0;
  std::span<const CscPage> pages;
  uint64_t num_feature = 0;
  size_t num_output_group = 1;
};

// |f32 elastic-net step| of every feature for group g from the current gradients: how far each
// weight would move before the learning rate.
std::vector<float> feature_scores(const SelectorInputs& in, size_t g);

class Selector {
 public:
  explicit Selector(FeatureSelector kind) : kind_(kind) {}

  FeatureSelector kind() const { return kind_; }

  // Prepares one iteration: resets the pick counts, reshuffles the kept order (`shuffle`) or
  // ranks the features once from the gradients after the bias step (`thrifty`).
  void setup(Mt19937& rng, const SelectorInputs& in, uint32_t feature_limit);

  // The k-th feature to update for group g, or none when the group is done for this iteration.
  // `random` draws once per call; `greedy` and `thrifty` pick at most num_feature - 1 times per
  // group and iteration, fewer under a feature limit.
  std::optional<uint32_t> next_feature(Mt19937& rng, uint64_t k, size_t g,
                                       const SelectorInputs& in);

 private:
  // Counts the pick for group g; false when the group's picks are used up.
  bool take_pick(size_t g, uint64_t num_feature);
  void rank_features(const SelectorInputs& in);
  // feature_scores for a greedy pick. Updates within an iteration change gradients only, so each
  // column's hessian sum is taken at the group's first pick and reused for the later ones.
  std::vector<float> greedy_scores(const SelectorInputs& in, size_t g);

  FeatureSelector kind_;
  std::vector<uint32_t> permutation_;
  std::vector<uint64_t> pick_counts_;
  std::vector<std::vector<uint32_t>> ranked_;
  std::vector<std::vector<double>> hess_sums_;  // per group: empty until its first greedy pick
  std::optional<uint64_t> pick_limit_;          // absent: unlimited
};

}  // namespace kestrum
