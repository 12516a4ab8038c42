// Resolution of the tree booster record into the read-only training parameters of one fit.
#include "kestrum/tree/param.h"

#include <algorithm>
#include <limits>

namespace kestrum {
namespace {

// Clamps to the largest int32 so the signed field never wraps negative: 3000000000 becomes
// 2147483647, and values up to that pass unchanged.
int32_t saturate_i32(uint32_t v) {
  return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
}

}  // namespace

Result<TrainParam> train_param(const TreeBoosterParameters& p, const Device& device) {
  // The updater pipeline is resolved before any field is copied, so a failed resolution returns
  // without building a record.
  auto updaters = p.resolved_updaters(device);
  if (!updaters) return fail(std::move(updaters).error());
  TrainParam t;
  t.eta = p.eta;
  t.gamma = p.gamma;
  // Depth and leaf limits are stored signed, so they are saturated rather than cast.
  t.max_depth = saturate_i32(p.max_depth);
  t.max_leaves = saturate_i32(p.max_leaves);
  t.max_bin = p.max_bin;
  t.min_child_weight = p.min_child_weight;
  t.lambda = p.lambda;
  t.alpha = p.alpha;
  t.max_delta_step = p.max_delta_step;
  t.subsample = p.subsample;
  t.colsample_bytree = p.colsample_bytree;
  t.colsample_bylevel = p.colsample_bylevel;
  t.colsample_bynode = p.colsample_bynode;
  t.num_parallel_tree = p.num_parallel_tree;
  t.max_cat_to_onehot = p.max_cat_to_onehot;
  t.max_cat_threshold = p.max_cat_threshold;
  t.opt_dense_col = p.opt_dense_col;
  t.sparse_threshold = p.sparse_threshold;
  // An unset bound falls back to 65536.
  t.max_cached_hist_node = p.max_cached_hist_node.value_or(kDefaultMaxCachedHistNode);
  // Only Lossguide sets the flag; every other grow policy reads as false.
  t.is_lossguide = p.grow_policy == GrowPolicy::Lossguide;
  t.sampling_method = p.sampling_method;
  t.multi_strategy = p.multi_strategy;
  t.process_type = p.process_type;
  t.refresh_leaf = p.refresh_leaf;
  t.default_direction = p.default_direction;
  t.monotone_constraints = p.monotone_constraints;
  // Moves the resolved list out, since `updaters` is not read again.
  t.updaters = std::move(*updaters);
  t.interaction_constraints = p.interaction_constraints;
  return t;
}

}  // namespace kestrum
