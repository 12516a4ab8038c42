// Dropout of a `dart` fit: before the gradients, the trees it drops come out of the cache; after
// the new trees, the weights of the new and the dropped trees, and the dropped ones go back in.
#include "kestrum/gbm/dart.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kestrum/fatal.h"
#include "kestrum/predictor/predictor.h"

namespace kestrum {

std::vector<uint32_t> Dropout::choose(const GBTreeModel& model, Mt19937& rng) const {
  std::vector<uint32_t> dropped;
  const size_t n = model.trees.size();
  if (n == 0) return dropped;
  const DartSettings& s = settings_;
  // Each draw is an f64 in [0, 1) narrowed to f32 to compare with the f32 rates.
  auto draw = [&rng] { return static_cast<float>(rng.next_f64()); };
  // The skip draw is taken only when skip_drop is above 0, so a zero skip rate leaves the draw
  // sequence of the per-tree draws unchanged. A draw below skip_drop drops nothing this iteration.
  if (s.skip_drop > 0.0f && s.skip_drop > draw()) return dropped;
  auto uniform_drops = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (s.rate_drop > draw()) dropped.push_back(static_cast<uint32_t>(i));
    }
  };
  if (s.weighted) {
    const auto& weights = model.tree_weights;
    // Weights that are missing or sum to at most 1e-6 fall back to the uniform per-tree draws,
    // without the forced pick below.
    float total = -0.0f;
    for (const float w : weights) total += w;
    if (weights.empty() || !(total > 1e-6f)) {
      uniform_drops();
      return dropped;
    }
    // Tree i drops with probability rate_drop × n × w_i / total. With rate 0.1 and 4 trees of
    // weight 1, t = 0.4 and each tree's chance is 0.4 / 4 = 0.1.
    const float t = s.rate_drop * static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) {
      if ((model.weight_of(i) * t) / total > draw()) dropped.push_back(static_cast<uint32_t>(i));
    }
    if (s.force_one_drop && dropped.empty()) {
      // Picks the first tree whose running weight reaches total × draw. `chosen` starts at the
      // last tree in case rounding leaves the running sum below the target.
      const float target = total * draw();
      float running = 0.0f;
      size_t chosen = n - 1;
      for (size_t i = 0; i < n; ++i) {
        running += model.weight_of(i);
        if (running >= target) {
          chosen = i;
          break;
        }
      }
      dropped.push_back(static_cast<uint32_t>(chosen));
    }
    return dropped;
  }
  uniform_drops();
  if (s.force_one_drop && dropped.empty()) {
    const double d = rng.next_f64();
    // Truncating d × n gives an index in [0, n). The clamp keeps it in range if rounding reaches
    // n.
    const auto pick = static_cast<uint64_t>(d * static_cast<double>(n));
    dropped.push_back(static_cast<uint32_t>(std::min<uint64_t>(pick, n - 1)));
  }
  return dropped;
}

void Dropout::remove(const GBTreeModel& model, std::span<const uint32_t> indices,
                     const DMatrix& matrix, std::span<float> cache) {
  for (const uint32_t d : indices) {
    if (d >= model.trees.size()) fatal("a dropped tree beyond the model");
    // The negated weight turns the shared add routine into a subtraction of exactly what the tree
    // had contributed.
    add_tree_predictions(model.trees[d], matrix, cache, model.groups(), model.group_of(d),
                         -model.weight_of(d));
  }
}

DropWeights Dropout::weights(uint64_t trees_per_iteration) const {
  if (dropped_.empty()) return {};
  // lr is eta split over the iteration's trees. In tree mode, with eta 0.3, 1 tree per iteration
  // and 2 dropped: new trees weigh 1 / 2.3 ≈ 0.435, and dropped weights scale by 2 / 2.3 ≈ 0.870.
  const float lr = settings_.eta / static_cast<float>(trees_per_iteration);
  if (settings_.forest) {
    const float w = 1.0f / (1.0f + lr);
    return {w, w};
  }
  const float k = static_cast<float>(dropped_.size());
  return {1.0f / (k + lr), k / (k + lr)};
}

void Dropout::restore(GBTreeModel& model, float dropped_factor, const DMatrix& matrix,
                      std::span<float> cache) {
  for (const uint32_t d : dropped_) {
    // The weight is updated before the add, so the cache, from which the old contribution was
    // removed, receives the tree's output at its new weight.
    model.tree_weights[d] = model.tree_weights[d] * dropped_factor;
    add_tree_predictions(model.trees[d], matrix, cache, model.groups(), model.group_of(d),
                         model.tree_weights[d]);
  }
  // Cleared so that `weights` returns 1 and 1, and `dropped` is empty, until the next iteration
  // sets new drops.
  dropped_.clear();
}

}  // namespace kestrum
