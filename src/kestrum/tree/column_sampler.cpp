// Nested column sampling by tree, depth and node.
#include "kestrum/tree/column_sampler.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <span>

namespace kestrum {
namespace {

// fraction x n in f32, saturated into i32, and at least 1.
size_t sample_count(float fraction, size_t n) {
  const float k = fraction * static_cast<float>(n);
  if (!(k >= 1.0f)) return 1;  // NaN and anything below one feature
  if (k >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<size_t>(static_cast<int32_t>(k));
}

}  // namespace

FeatureList col_sample(const FeatureList& list, Mt19937& rng, float fraction) {
  if (fraction == 1.0f) return list;
  const size_t n = list ? list->size() : 0;
  const size_t k = sample_count(fraction, n);
  Mt19937 local(rng.next_u32());
  std::vector<uint32_t> out = list ? *list : std::vector<uint32_t>{};
  // The whole copy is shuffled whatever k is, so the draw count depends only on n.
  shuffle(std::span(out), local);
  out.resize(std::min(n, k));
  std::ranges::sort(out);
  return std::make_shared<const std::vector<uint32_t>>(std::move(out));
}

ColumnSampler::ColumnSampler(const TrainParam& p)
    : colsample_bytree_(p.colsample_bytree),
      colsample_bylevel_(p.colsample_bylevel),
      colsample_bynode_(p.colsample_bynode) {}

void ColumnSampler::reset(uint32_t n, Mt19937& rng) {
  level_sets_.clear();
  std::vector<uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  tree_set_ = col_sample(std::make_shared<const std::vector<uint32_t>>(std::move(all)), rng,
                         colsample_bytree_);
}

FeatureList ColumnSampler::feature_set(int32_t depth, Mt19937& rng) {
  if (colsample_bylevel_ == 1.0f && colsample_bynode_ == 1.0f) return tree_set_;
  auto [it, inserted] = level_sets_.try_emplace(depth);
  if (inserted) it->second = col_sample(tree_set_, rng, colsample_bylevel_);
  if (colsample_bynode_ == 1.0f) return it->second;
  return col_sample(it->second, rng, colsample_bynode_);
}

}  // namespace kestrum
