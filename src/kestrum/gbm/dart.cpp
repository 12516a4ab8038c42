// Dropout of a `dart` fit: before the gradients, the trees it drops come out of the cache; after
// the new trees, the weights of the new and the dropped trees, and the dropped ones go back in.
#include "kestrum/gbm/dart.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kestrum/fatal.h"
#include "kestrum/gbm/gbtree.h"

namespace kestrum {

GBTree::Weights GBTree::iteration_weights() const {
  if (!dart_ || dropped_.empty()) return {};
  const float lr = dart_->eta / static_cast<float>(model_.groups() *
                                                   std::max<uint32_t>(param_.num_parallel_tree, 1));
  if (dart_->forest) {
    const float w = 1.0f / (1.0f + lr);
    return {w, w};
  }
  const float k = static_cast<float>(dropped_.size());
  return {1.0f / (k + lr), k / (k + lr)};
}

std::vector<uint32_t> GBTree::choose_dropped(Mt19937& rng) const {
  std::vector<uint32_t> dropped;
  const size_t n = model_.trees.size();
  if (!dart_ || n == 0) return dropped;
  auto draw = [&rng] { return static_cast<float>(rng.next_f64()); };
  if (dart_->skip_drop > 0.0f && dart_->skip_drop > draw()) return dropped;
  auto uniform_drops = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (dart_->rate_drop > draw()) dropped.push_back(static_cast<uint32_t>(i));
    }
  };
  if (dart_->weighted) {
    const auto& weights = model_.tree_weights;
    float total = -0.0f;
    for (const float w : weights) total += w;
    if (weights.empty() || !(total > 1e-6f)) {
      uniform_drops();
      return dropped;
    }
    const float t = dart_->rate_drop * static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) {
      if ((model_.weight_of(i) * t) / total > draw()) dropped.push_back(static_cast<uint32_t>(i));
    }
    if (dart_->force_one_drop && dropped.empty()) {
      const float target = total * draw();
      float running = 0.0f;
      size_t chosen = n - 1;
      for (size_t i = 0; i < n; ++i) {
        running += model_.weight_of(i);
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
  if (dart_->force_one_drop && dropped.empty()) {
    const double d = rng.next_f64();
    const auto pick = static_cast<uint64_t>(d * static_cast<double>(n));
    dropped.push_back(static_cast<uint32_t>(std::min<uint64_t>(pick, n - 1)));
  }
  return dropped;
}

void GBTree::remove_trees(std::span<const uint32_t> indices, const DMatrix& matrix,
                          std::span<float> cache) const {
  for (const uint32_t d : indices) {
    if (d >= model_.trees.size()) fatal("a dropped tree beyond the model");
    add_on_pool(threads_, model_.trees[d], matrix, cache, model_.groups(), model_.group_of(d),
                -model_.weight_of(d));
  }
}

void GBTree::pre_boost(Context& ctx, const DMatrix& matrix, std::span<float> cache) {
  threads_ = ctx.threads();
  dropped_ = choose_dropped(ctx.rng);
  remove_trees(dropped_, matrix, cache);
}

void GBTree::finish_dropout(const DMatrix& matrix, std::span<float> cache, float dropped_factor) {
  if (!dropped_.empty()) ++edits_;
  for (const uint32_t d : dropped_) {
    model_.tree_weights[d] = model_.tree_weights[d] * dropped_factor;
    add_on_pool(threads_, model_.trees[d], matrix, cache, model_.groups(), model_.group_of(d),
                model_.tree_weights[d]);
  }
  dropped_.clear();
}

}  // namespace kestrum
