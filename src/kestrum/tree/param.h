// The tree booster's training parameters, resolved once per fit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/parameters/device.h"
#include "kestrum/parameters/tree.h"

namespace kestrum {

// Built by `train_param` and only read afterwards. A default-constructed record is all zero
// (tests set the fields they exercise).
struct TrainParam {
  float eta = 0.0f;
  float gamma = 0.0f;
  int32_t max_depth = 0;  // read through GrowthLimits
  int32_t max_leaves = 0;
  uint32_t max_bin = 0;
  float min_child_weight = 0.0f;
  float lambda = 0.0f;
  float alpha = 0.0f;
  float max_delta_step = 0.0f;  // 0: weights are not capped
  float subsample = 0.0f;
  float colsample_bytree = 0.0f;
  float colsample_bylevel = 0.0f;
  float colsample_bynode = 0.0f;
  uint32_t num_parallel_tree = 0;
  uint32_t max_cat_to_onehot = 0;
  uint32_t max_cat_threshold = 0;
  float opt_dense_col = 0.0f;
  double sparse_threshold = 0.0;
  uint64_t max_cached_hist_node = 0;
  bool is_lossguide = false;
  SamplingMethod sampling_method = SamplingMethod::Uniform;
  MultiStrategy multi_strategy = MultiStrategy::OneOutputPerTree;
  ProcessType process_type = ProcessType::Default;
  bool refresh_leaf = false;
  DefaultDirection default_direction = DefaultDirection::Learn;
  // One per feature in column order; missing trailing entries mean no constraint.
  std::vector<MonotoneConstraint> monotone_constraints;
  std::vector<TreeUpdaterName> updaters;
  std::optional<std::vector<std::vector<uint32_t>>> interaction_constraints;
};

// Histogram-pool bound used when `max_cached_hist_node` is not set.
inline constexpr uint64_t kDefaultMaxCachedHistNode = 65536;

// Copies the record and resolves the updater pipeline for `device`; the pipeline's error is the
// only failure, passed on unchanged.
Result<TrainParam> train_param(const TreeBoosterParameters& params, const Device& device);

}  // namespace kestrum
