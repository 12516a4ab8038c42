// Feature orders of the linear booster. Every draw comes from the fit's generator on the calling
// thread, in call order, so a seed fixes the order.
#include "kestrum/linear/selector.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kestrum/linear/coordinate.h"

namespace kestrum {

namespace {

// |f32 elastic-net step| of every feature from its sums for group g.
std::vector<float> scores_of(std::span<const GradientSum> sums, const SelectorInputs& in,
                             size_t g) {
  // Each score is computed in double from the weight at index f × num_output_group + g and then
  // narrowed to f32 before the absolute value. Features whose f32 scores are equal are ordered by
  // index in rank_features' stable sort.
  std::vector<float> scores(in.num_feature);
  for (uint64_t f = 0; f < in.num_feature; ++f) {
    const double w = in.weights[f * in.num_output_group + g];
    const double step = coordinate_delta(sums[f].grad, sums[f].hess, w, in.alpha_n, in.lambda_n);
    scores[f] = std::abs(static_cast<float>(step));
  }
  return scores;
}

}  // namespace

// Recomputes every column's sums from gpair as it stands at the call. When setup calls this for
// thrifty, the ranking reflects the gradients at that moment.
std::vector<float> feature_scores(const SelectorInputs& in, size_t g) {
  return scores_of(all_column_gradients(in.pages, in.num_feature, g, in.num_output_group, in.gpair),
                   in, g);
}

// A feature_limit of 0 means unlimited. Pick counts and greedy hessian caches are cleared on every
// call, so each iteration starts its picks at zero and refetches hessians at each group's first
// greedy pick.
void Selector::setup(Mt19937& rng, const SelectorInputs& in, uint32_t feature_limit) {
  pick_limit_ = feature_limit != 0 ? std::optional<uint64_t>(feature_limit) : std::nullopt;
  pick_counts_.assign(in.num_output_group, 0);
  hess_sums_.assign(in.num_output_group, {});
  switch (kind_) {
    case FeatureSelector::Shuffle:
      // The identity order is rebuilt only when the feature count changes. Otherwise the previous
      // permutation is reshuffled in place, which still draws from rng, so a seed fixes the order.
      if (permutation_.size() != in.num_feature) {
        permutation_.resize(in.num_feature);
        std::iota(permutation_.begin(), permutation_.end(), uint32_t{0});
      }
      shuffle(std::span(permutation_), rng);
      break;
    case FeatureSelector::Thrifty:
      rank_features(in);
      break;
    case FeatureSelector::Cyclic:
    case FeatureSelector::Random:
    case FeatureSelector::Greedy:
      break;
  }
}

void Selector::rank_features(const SelectorInputs& in) {
  ranked_.assign(in.num_output_group, {});
  for (size_t g = 0; g < in.num_output_group; ++g) {
    const std::vector<float> scores = feature_scores(in, g);
    // A NaN score ranks after every number, so the comparison stays a strict weak order.
    auto key = [&](uint32_t f) { return std::isnan(scores[f]) ? -1.0f : scores[f]; };
    std::vector<uint32_t>& order = ranked_[g];
    order.resize(in.num_feature);
    std::iota(order.begin(), order.end(), uint32_t{0});
    // A stable sort keeps tied features in index order: scores {0.2, 0.5, 0.2} give the order {1,
    // 0, 2}.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key(a) > key(b); });
  }
}

std::vector<float> Selector::greedy_scores(const SelectorInputs& in, size_t g) {
  std::vector<double>& hess = hess_sums_[g];
  // Hessian sums are requested only when the group has no cache yet. Later picks sum gradients
  // only and copy the cached hessians in.
  const bool first = hess.empty();
  std::vector<GradientSum> sums =
      all_column_gradients(in.pages, in.num_feature, g, in.num_output_group, in.gpair,
                           first ? ColumnSums::Both : ColumnSums::Gradients);
  for (uint64_t f = 0; f < in.num_feature; ++f) {
    if (first) {
      hess.push_back(sums[f].hess);
    } else {
      sums[f].hess = hess[f];
    }
  }
  return scores_of(sums, in, g);
}

bool Selector::take_pick(size_t g, uint64_t num_feature) {
  // The counter is bumped before the check, so refused calls count too. With num_feature 3 and no
  // limit, c = 0 and c = 1 pass and c = 2 fails, since c + 1 = 3. A limit of 1 refuses c = 1.
  const uint64_t c = pick_counts_[g]++;
  // Beyond num_feature - 1 picks too (a shotgun pass over a later page asks again), so the
  // ranking is never read past its end.
  if (c + 1 >= num_feature) return false;
  return !pick_limit_ || c < *pick_limit_;
}

std::optional<uint32_t> Selector::next_feature(Mt19937& rng, uint64_t k, size_t g,
                                               const SelectorInputs& in) {
  const uint64_t n = in.num_feature;
  // With no features every selector reports the group done, and the modulo below never divides by
  // zero.
  if (n == 0) return std::nullopt;
  switch (kind_) {
    case FeatureSelector::Cyclic:
      return static_cast<uint32_t>(k % n);
    case FeatureSelector::Shuffle:
      return permutation_[k % n];
    case FeatureSelector::Random:
      return static_cast<uint32_t>(rng.next_u32() % n);
    case FeatureSelector::Greedy: {
      if (!take_pick(g, n)) return std::nullopt;
      const std::vector<float> scores = greedy_scores(in, g);
      // Only a strictly larger score wins, so ties go to the lowest index. If every score is 0 or
      // NaN, feature 0 is returned.
      uint32_t best = 0;
      float best_score = 0.0f;
      for (uint64_t f = 0; f < n; ++f) {
        if (scores[f] > best_score) {
          best_score = scores[f];
          best = static_cast<uint32_t>(f);
        }
      }
      return best;
    }
    case FeatureSelector::Thrifty: {
      // c is read before take_pick increments it, so the c-th pick returns ranked_[g][c].
      // take_pick refuses once c + 1 reaches num_feature, which keeps the index inside the
      // ranking.
      const uint64_t c = pick_counts_[g];
      if (!take_pick(g, n)) return std::nullopt;
      return ranked_[g][c];
    }
  }
  // Reached only for a kind value outside the enumerators.
  return std::nullopt;
}

}  // namespace kestrum
