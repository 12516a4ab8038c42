// Validation of the tree booster record and resolution of its updater pipeline.
#include "kestrum/parameters/tree.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrum/parameters/validate.h"

namespace kestrum {
namespace {

using Updaters = std::vector<TreeUpdaterName>;

// The leading range checks, one table per kind of check; validate() walks them in this order.
struct FloatField {
  // The configuration key passed to the check, and so the name the error reports.
  std::string_view key;
  // A pointer to member: validate_ranges reads `p.*field`, so one loop covers every field in a
  // table.
  float TreeBoosterParameters::*field;
};
struct CountField {
  std::string_view key;
  uint32_t TreeBoosterParameters::*field;
  // The smallest accepted value; for example, max_bin refuses 0 and 1.
  uint32_t min;
};

// Each of these must be finite and >= 0.
constexpr FloatField kNonNegative[] = {
    {"eta", &TreeBoosterParameters::eta},
    {"gamma", &TreeBoosterParameters::gamma},
    {"min_child_weight", &TreeBoosterParameters::min_child_weight},
    {"max_delta_step", &TreeBoosterParameters::max_delta_step},
    {"lambda", &TreeBoosterParameters::lambda},
    {"alpha", &TreeBoosterParameters::alpha},
};
// These are ratios in (0, 1]: 0 is refused and 1 is accepted.
constexpr FloatField kRatios[] = {
    {"subsample", &TreeBoosterParameters::subsample},
    {"colsample_bytree", &TreeBoosterParameters::colsample_bytree},
    {"colsample_bylevel", &TreeBoosterParameters::colsample_bylevel},
    {"colsample_bynode", &TreeBoosterParameters::colsample_bynode},
};
constexpr CountField kCountMinimums[] = {
    {"max_bin", &TreeBoosterParameters::max_bin, 2},
    {"num_parallel_tree", &TreeBoosterParameters::num_parallel_tree, 1},
    {"max_cat_to_onehot", &TreeBoosterParameters::max_cat_to_onehot, 1},
    {"max_cat_threshold", &TreeBoosterParameters::max_cat_threshold, 1},
};
// This bounds max_depth from above only, so 0 passes here; validate_shape decides when 0 is
// allowed.
constexpr uint32_t kMaxDepthLimit = 30;

// Only Prune and Refresh count as modifying; every other name counts as a grower in
// validate_process_type.
bool modifies_trees(TreeUpdaterName name) {
  return name == TreeUpdaterName::Prune || name == TreeUpdaterName::Refresh;
}

Status validate_ranges(const TreeBoosterParameters& p) {
  for (const auto& [key, field] : kNonNegative) KESTRUM_TRY(validate::ge(key, p.*field, 0.0f));
  for (const auto& [key, field] : kRatios) KESTRUM_TRY(validate::ratio(key, p.*field));
  KESTRUM_TRY(validate::le("max_depth", p.max_depth, kMaxDepthLimit));
  for (const auto& [key, field, min] : kCountMinimums) {
    KESTRUM_TRY(validate::ge(key, p.*field, min));
  }
  // sparse_threshold is a double, so the double overload of closed is used.
  KESTRUM_TRY(validate::closed("sparse_threshold", p.sparse_threshold, 0.0, 1.0));
  KESTRUM_TRY(validate::closed("opt_dense_col", p.opt_dense_col, 0.0f, 1.0f));
  // Absent skips the check; when set, 0 is refused.
  if (p.max_cached_hist_node) {
    KESTRUM_TRY(validate::ge("max_cached_hist_node", *p.max_cached_hist_node, uint64_t{1}));
  }
  return {};
}

Status validate_shape(const TreeBoosterParameters& p) {
  // At least one limit is needed; for example, max_depth=0 with max_leaves=8 passes.
  if (p.max_depth == 0 && p.max_leaves == 0) {
    return fail(Error::invalid("max_depth",
                               "max_depth and max_leaves cannot both be 0 (unconstrained); set a "
                               "depth limit or a leaf limit"));
  }
  // An absent updater means the pipeline is chosen by tree_method, while a present but empty one
  // is refused.
  if (p.updater && p.updater->empty()) {
    return fail(Error::invalid("updater", "the updater sequence must not be empty"));
  }
  // Absent skips the check; any empty group fails, for example {{0, 1}, {}}.
  if (p.interaction_constraints &&
      std::ranges::any_of(*p.interaction_constraints, [](const auto& g) { return g.empty(); })) {
    return fail(Error::invalid("interaction_constraints", "interaction groups must not be empty"));
  }
  return {};
}

Status validate_multi_strategy(const TreeBoosterParameters& p) {
  const bool hist_based = p.tree_method == TreeMethod::Auto || p.tree_method == TreeMethod::Hist;
  // tree_method is tested even when an explicit updater is set, and one_output_per_tree passes
  // with every method.
  if (p.multi_strategy != MultiStrategy::MultiOutputTree || hist_based) return {};
  return fail(
      Error::invalid("multi_strategy",
                     fmt::format("`multi_output_tree` needs tree_method `hist` or `auto`, got `{}`",
                                 p.tree_method)));
}

// The pipeline `tree_method` implies on each device; refusals name the tree method.
Result<Updaters> default_updaters(TreeMethod method, const Device& device) {
  using U = TreeUpdaterName;
  // This separates CUDA from the other non-CPU devices, which fall through to the SYCL and refusal
  // branches below.
  const bool cuda = std::holds_alternative<Device::Cuda>(device.value);
  switch (method) {
    case TreeMethod::Exact:
      // On the CPU, exact grows with colmaker and then prunes, giving a two-step pipeline.
      if (device.is_cpu()) return Updaters{U::GrowColmaker, U::Prune};
      return fail(Error::invalid(
          "tree_method",
          fmt::format("the `exact` tree method is not supported on device `{}`", device)));
    case TreeMethod::Approx:
      if (device.is_cpu()) return Updaters{U::GrowHistmaker};
      if (cuda) return Updaters{U::GrowGpuApprox};
      return fail(Error::invalid(
          "tree_method",
          "the `approx` tree method has no SYCL updater; use `hist` or `device=cpu`"));
    // Auto resolves exactly like Hist on every device.
    case TreeMethod::Auto:
    case TreeMethod::Hist:
      if (device.is_cpu()) return Updaters{U::GrowQuantileHistmaker};
      if (cuda) return Updaters{U::GrowGpuHist};
      // Any device that is neither the CPU nor CUDA gets the SYCL grower.
      return Updaters{U::GrowQuantileHistmakerSycl};
  }
  // Every case above returns, so this is reached only for a value outside the enumeration.
  fatal("a tree method outside its enumeration");
}

}  // namespace

// validate_shape runs before validate_process_type, so an empty updater sequence is refused before
// the process-type rules see it.
Status TreeBoosterParameters::validate() const {
  KESTRUM_TRY(validate_ranges(*this));
  KESTRUM_TRY(validate_shape(*this));
  KESTRUM_TRY(validate_process_type());
  KESTRUM_TRY(validate_exact_restrictions());
  return validate_multi_strategy(*this);
}

// An explicit updater is returned unchanged for every device, so only the tree_method default can
// be refused for a device. validate() does not call this; BoosterParameters::validate does.
Result<Updaters> TreeBoosterParameters::resolved_updaters(const Device& device) const {
  if (updater) return *updater;
  return default_updaters(tree_method, device);
}

Status TreeBoosterParameters::validate_process_type() const {
  if (process_type == ProcessType::Update) {
    if (!updater) {
      return fail(Error::invalid(
          "process_type",
          "process_type=update needs an explicit `updater` of tree-modifying updaters (`refresh` "
          "and/or `prune`); the tree_method default grows new trees instead"));
    }
    // This finds the first grower; for example, {refresh, grow_histmaker} names grow_histmaker.
    const auto grower = std::ranges::find_if_not(*updater, modifies_trees);
    // The sequence is accepted only when every name is prune or refresh.
    if (grower == updater->end()) return {};
    return fail(Error::invalid(
        "updater",
        fmt::format("`{}` grows new trees, which process_type=update forbids", *grower)));
  }
  // Under default, only the first entry is constrained: {grow_colmaker, prune} passes, but {prune,
  // grow_colmaker} fails.
  if (!updater || updater->empty() || !modifies_trees(updater->front())) return {};
  return fail(Error::invalid(
      "updater", fmt::format("`{}` only modifies existing trees, so it cannot lead the updater "
                             "sequence under process_type=default",
                             updater->front())));
}

Status TreeBoosterParameters::validate_exact_restrictions() const {
  // With an explicit updater, only the presence of grow_colmaker matters; tree_method=exact with
  // {grow_histmaker} skips these checks.
  const bool uses_exact =
      updater ? std::ranges::find(*updater, TreeUpdaterName::GrowColmaker) != updater->end()
              : tree_method == TreeMethod::Exact;
  if (!uses_exact) return {};
  // This is an exact float comparison, so only the default 1.0 passes.
  if (colsample_bynode != 1.0f) {
    return fail(Error::invalid("colsample_bynode",
                               "column sampling by node is not supported by the `exact` tree "
                               "method"));
  }
  if (sampling_method != SamplingMethod::Uniform) {
    return fail(Error::invalid(
        "sampling_method",
        fmt::format("the `exact` tree method only supports `uniform` sampling, got `{}`",
                    sampling_method)));
  }
  return {};
}

}  // namespace kestrum
