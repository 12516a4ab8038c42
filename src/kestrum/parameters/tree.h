// The record of the tree boosters (`gbtree`, `dart`): every tree-growing setting, its checks, and
// the resolution of the updater pipeline one boosting iteration runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/parameters/device.h"
#include "kestrum/parameters/enum_text.h"

namespace kestrum {

enum class TreeMethod : uint8_t { Auto, Exact, Approx, Hist };
inline constexpr std::array<EnumText<TreeMethod>, 4> kTreeMethodTexts{{
    {TreeMethod::Auto, "auto"},
    {TreeMethod::Exact, "exact"},
    {TreeMethod::Approx, "approx"},
    {TreeMethod::Hist, "hist"},
}};

// 0-2 grow new trees; 3-5 are accelerator updaters that training refuses; 6-7 modify trees.
enum class TreeUpdaterName : uint8_t {
  GrowColmaker,
  GrowHistmaker,
  GrowQuantileHistmaker,
  GrowQuantileHistmakerSycl,
  GrowGpuHist,
  GrowGpuApprox,
  Prune,
  Refresh,
};
inline constexpr std::array<EnumText<TreeUpdaterName>, 8> kTreeUpdaterNameTexts{{
    {TreeUpdaterName::GrowColmaker, "grow_colmaker"},
    {TreeUpdaterName::GrowHistmaker, "grow_histmaker"},
    {TreeUpdaterName::GrowQuantileHistmaker, "grow_quantile_histmaker"},
    {TreeUpdaterName::GrowQuantileHistmakerSycl, "grow_quantile_histmaker_sycl"},
    {TreeUpdaterName::GrowGpuHist, "grow_gpu_hist"},
    {TreeUpdaterName::GrowGpuApprox, "grow_gpu_approx"},
    {TreeUpdaterName::Prune, "prune"},
    {TreeUpdaterName::Refresh, "refresh"},
}};

enum class GrowPolicy : uint8_t { Depthwise, Lossguide };
inline constexpr std::array<EnumText<GrowPolicy>, 2> kGrowPolicyTexts{{
    {GrowPolicy::Depthwise, "depthwise"},
    {GrowPolicy::Lossguide, "lossguide"},
}};

enum class SamplingMethod : uint8_t { Uniform, GradientBased };
inline constexpr std::array<EnumText<SamplingMethod>, 2> kSamplingMethodTexts{{
    {SamplingMethod::Uniform, "uniform"},
    {SamplingMethod::GradientBased, "gradient_based"},
}};

enum class MultiStrategy : uint8_t { OneOutputPerTree, MultiOutputTree };
inline constexpr std::array<EnumText<MultiStrategy>, 2> kMultiStrategyTexts{{
    {MultiStrategy::OneOutputPerTree, "one_output_per_tree"},
    {MultiStrategy::MultiOutputTree, "multi_output_tree"},
}};

static_assert(in_code_order(kTreeMethodTexts) && in_code_order(kTreeUpdaterNameTexts) &&
              in_code_order(kGrowPolicyTexts) && in_code_order(kSamplingMethodTexts) &&
              in_code_order(kMultiStrategyTexts));

constexpr std::string_view to_string(TreeMethod v) { return text_of(kTreeMethodTexts, v); }
constexpr std::string_view to_string(TreeUpdaterName v) {
  return text_of(kTreeUpdaterNameTexts, v);
}
constexpr std::string_view to_string(GrowPolicy v) { return text_of(kGrowPolicyTexts, v); }
constexpr std::string_view to_string(SamplingMethod v) { return text_of(kSamplingMethodTexts, v); }
constexpr std::string_view to_string(MultiStrategy v) { return text_of(kMultiStrategyTexts, v); }

// No printed forms: messages spell "process_type=default" and "process_type=update".
enum class ProcessType : uint8_t { Default, Update };
// Learn tries both directions for missing values; Left and Right force one.
enum class DefaultDirection : uint8_t { Learn, Left, Right };
// The split evaluator reads code - 1: -1, 0, +1.
enum class MonotoneConstraint : uint8_t { Decreasing, None, Increasing };

struct TreeBoosterParameters {
  float eta = 0.3f;
  float gamma = 0.0f;
  float min_child_weight = 1.0f;
  float max_delta_step = 0.0f;  // 0: leaf weights are not capped
  float lambda = 1.0f;
  float alpha = 0.0f;
  float subsample = 1.0f;
  float colsample_bytree = 1.0f;
  float colsample_bylevel = 1.0f;
  float colsample_bynode = 1.0f;
  uint32_t max_depth = 6;  // 0: no depth limit
  uint32_t max_bin = 256;
  uint32_t num_parallel_tree = 1;
  uint32_t max_cat_to_onehot = 4;
  uint32_t max_cat_threshold = 64;
  double sparse_threshold = 0.2;
  float opt_dense_col = 1.0f;
  std::optional<uint64_t> max_cached_hist_node;
  uint32_t max_leaves = 0;                              // 0: no leaf limit
  std::optional<std::vector<TreeUpdaterName>> updater;  // absent: chosen by tree_method
  std::optional<std::vector<std::vector<uint32_t>>> interaction_constraints;
  std::vector<MonotoneConstraint> monotone_constraints;  // one per feature, checked at training
  SamplingMethod sampling_method = SamplingMethod::Uniform;
  GrowPolicy grow_policy = GrowPolicy::Depthwise;
  ProcessType process_type = ProcessType::Default;
  bool refresh_leaf = true;
  MultiStrategy multi_strategy = MultiStrategy::OneOutputPerTree;
  bool debug_synchronize = false;  // read by no computation
  DefaultDirection default_direction = DefaultDirection::Learn;
  TreeMethod tree_method = TreeMethod::Auto;

  // Success or the first failing check, in a fixed order ending with the cross-field checks.
  Status validate() const;
  // The updater pipeline for `device`: a copy of `updater` when set, otherwise chosen by
  // `tree_method`; an InvalidParameter named "tree_method" when the device has no such updater.
  Result<std::vector<TreeUpdaterName>> resolved_updaters(const Device& device) const;
  // `updater` against `process_type`: update only modifies trees, default must start by growing.
  Status validate_process_type() const;
  // Settings the exact grower cannot honour, checked when the pipeline uses it.
  Status validate_exact_restrictions() const;
};

}  // namespace kestrum
