// Each list is one table of (key or text, condition), walked in order, so the checks and their
// order are declared once.
#include "kestrum/warnings.h"

#include <algorithm>
#include <array>

#include "kestrum/algorithm.h"

namespace kestrum {
namespace {

// Pairs a warning text with a predicate over the whole parameter set; warnings() checks the
// predicates in table order, and any that hold add their texts to the result.
struct WarningCheck {
  const char* text;
  bool (*applies)(const BoosterParameters&);
};

// Table order is output order. Each check stands alone, so one parameter set can raise all three
// texts at once.
constexpr std::array<WarningCheck, 3> kWarnings{{
    {"`updater` is set explicitly, so `tree_method` is ignored; prefer setting `tree_method` "
     "alone unless you need a custom pipeline",
     [](const BoosterParameters& p) {
       // A null tree record means the booster has no tree parameters, and this check is then
       // false.
       const auto* tree = p.booster.tree_parameters();
       return tree != nullptr && tree->updater.has_value();
     }},
    {"`reg:linear` is deprecated; use `reg:squarederror` instead",
     [](const BoosterParameters& p) {
       return std::holds_alternative<learning::Objective::Linear>(p.learning.objective.value);
     }},
    {"`sampling_method` has no effect while `subsample` is 1",
     [](const BoosterParameters& p) {
       const auto* tree = p.booster.tree_parameters();
       // Compared exactly against 1.0f, so a subsample of 0.999 does not raise this warning.
       return tree != nullptr && tree->subsample == 1.0f &&
              tree->sampling_method == SamplingMethod::GradientBased;
     }},
}};

// What an unused-parameter check sees of the fit.
struct FitView {
  // The view holds references: pipeline is a local of unused_parameters, so a FitView must not
  // outlive that call.
  const TreeBoosterParameters& tree;
  const std::vector<TreeUpdaterName>& pipeline;
  bool has_categorical;
};

struct UnusedCheck {
  std::string_view key;
  bool (*unused)(const FitView&);
};

// A default-built record to compare against. A key set explicitly to its default value compares
// equal and is not reported.
const TreeBoosterParameters kTreeDefaults{};

constexpr std::array<UnusedCheck, 8> kTreeUnused{{
    {"default_direction",
     [](const FitView& v) {
       // default_direction and opt_dense_col count as unused unless the colmaker runs.
       return !contains(v.pipeline, TreeUpdaterName::GrowColmaker) &&
              v.tree.default_direction != kTreeDefaults.default_direction;
     }},
    {"opt_dense_col",
     [](const FitView& v) {
       return !contains(v.pipeline, TreeUpdaterName::GrowColmaker) &&
              v.tree.opt_dense_col != kTreeDefaults.opt_dense_col;
     }},
    {"max_bin",
     [](const FitView& v) {
       // The reverse test: max_bin counts as unused only when the colmaker is in the pipeline.
       return contains(v.pipeline, TreeUpdaterName::GrowColmaker) &&
              v.tree.max_bin != kTreeDefaults.max_bin;
     }},
    {"refresh_leaf",
     [](const FitView& v) {
       return !contains(v.pipeline, TreeUpdaterName::Refresh) &&
              v.tree.refresh_leaf != kTreeDefaults.refresh_leaf;
     }},
    {"max_cat_to_onehot",
     [](const FitView& v) {
       return !v.has_categorical && v.tree.max_cat_to_onehot != kTreeDefaults.max_cat_to_onehot;
     }},
    {"max_cat_threshold",
     [](const FitView& v) {
       return !v.has_categorical && v.tree.max_cat_threshold != kTreeDefaults.max_cat_threshold;
     }},
    {"debug_synchronize", [](const FitView& v) { return v.tree.debug_synchronize; }},
    {"sparse_threshold",
     [](const FitView& v) {
       // Either histogram maker reads sparse_threshold; with neither in the pipeline, a changed
       // value is reported.
       return !contains(v.pipeline, TreeUpdaterName::GrowQuantileHistmaker) &&
              !contains(v.pipeline, TreeUpdaterName::GrowHistmaker) &&
              v.tree.sparse_threshold != kTreeDefaults.sparse_threshold;
     }},
}};

}  // namespace

std::vector<std::string> warnings(const BoosterParameters& params) {
  std::vector<std::string> out;
  for (const auto& check : kWarnings) {
    if (check.applies(params)) out.emplace_back(check.text);
  }
  return out;
}

// The returned views point at string literals in the tables and calls below, so they stay valid
// after the call returns.
std::vector<std::string_view> unused_parameters(const BoosterParameters& params,
                                                const TreeBoosterParameters* tree,
                                                bool has_categorical) {
  std::vector<std::string_view> out;
  // For the linear booster only the two booster-wide keys below are checked.
  if (tree != nullptr) {
    // A pipeline that does not resolve counts as empty: the list is advisory and never fails.
    const std::vector<TreeUpdaterName> pipeline =
        tree->resolved_updaters(params.device).value_or(std::vector<TreeUpdaterName>{});
    const FitView view{*tree, pipeline, has_categorical};
    for (const auto& check : kTreeUnused) {
      if (check.unused(view)) out.push_back(check.key);
    }
  }
  // These two are reported whenever true, whatever the booster, after any tree keys.
  if (params.use_rmm) out.push_back("use_rmm");
  if (params.fail_on_invalid_gpu_id) out.push_back("fail_on_invalid_gpu_id");
  return out;
}

}  // namespace kestrum
