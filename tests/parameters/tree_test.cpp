// The tree booster record: each check's reason, the order the checks run in, the two cross-field
// checks on their own, and the updater pipeline chosen per tree method and device.
#include "kestrum/parameters/tree.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using U = TreeUpdaterName;
using Groups = std::vector<std::vector<uint32_t>>;

// One row of a validation table: the edit turns a default record into the case, and name and
// reason give the expected failure; passing rows pair an empty name with a null reason.
struct TreeCase {
  const char* label;
  // A plain function pointer, so every table entry must be a lambda without captures; the generic
  // `auto&` lambdas convert to it by deducing TreeBoosterParameters.
  void (*edit)(TreeBoosterParameters&);
  const char* name;
  const char* reason;  // null: passes
};

// Runs every case on its own freshly built default record, so one row's edit never leaks into the
// next. It calls whichever member check it is handed through the pointer-to-member, so one table
// can be checked through validate() and through a single cross-field check.
void expect_tree_cases(const TreeCase* begin, const TreeCase* end,
                       Status (TreeBoosterParameters::*check)() const) {
  for (const TreeCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->label);
    TreeBoosterParameters p;
    c->edit(p);
    // `(p.*check)()` invokes the chosen member on this record, and its status is matched against
    // the row's expected name and reason, or against success when the reason is null.
    EXPECT_TRUE(Matches((p.*check)(), c->name, c->reason));
  }
}

// The untouched record must pass every check and resolve, on a default-constructed Device, to the
// single quantile-histogram grower, the same pipeline the "auto cpu" and "hist cpu" rows expect
// further down.
TEST(TreeBoosterParameters, DefaultValidatesAndGrowsWithTheHistogramUpdater) {
  const TreeBoosterParameters p;
  EXPECT_TRUE(Succeeds(p.validate()));
  const auto pipeline = p.resolved_updaters(Device{});
  // ASSERT rather than EXPECT, so a failed resolution stops the test before the error result is
  // dereferenced.
  ASSERT_TRUE(Succeeds(pipeline));
  EXPECT_EQ(*pipeline, std::vector<U>{U::GrowQuantileHistmaker});
}

TEST(TreeBoosterParameters, FieldChecks) {
  // Boundary rows sit on both sides of each limit. eta 0 and lambda -0 pass because -0 compares
  // equal to 0. colsample_bytree 1e-7 passes because ratios are open only at 0. max_depth 30,
  // max_bin 2 and max_cached_hist_node 1 are the extreme accepted values, and any infinity or NaN
  // gets the finite-number reason rather than the bound reason.
  const TreeCase cases[] = {
      {"eta 0", [](auto& p) { p.eta = 0.0f; }, "", nullptr},
      {"eta negative", [](auto& p) { p.eta = -0.1f; }, "eta", "must be >= 0, got -0.1"},
      {"eta inf", [](auto& p) { p.eta = kInf; }, "eta", "must be a finite number, got inf"},
      {"gamma NaN", [](auto& p) { p.gamma = kNaN; }, "gamma", "must be a finite number, got NaN"},
      {"min_child_weight", [](auto& p) { p.min_child_weight = -1.0f; }, "min_child_weight",
       "must be >= 0, got -1"},
      {"max_delta_step", [](auto& p) { p.max_delta_step = -2.5f; }, "max_delta_step",
       "must be >= 0, got -2.5"},
      {"lambda -0", [](auto& p) { p.lambda = -0.0f; }, "", nullptr},
      {"lambda", [](auto& p) { p.lambda = -kInf; }, "lambda", "must be a finite number, got -inf"},
      {"alpha", [](auto& p) { p.alpha = -1.0f; }, "alpha", "must be >= 0, got -1"},
      {"subsample 0", [](auto& p) { p.subsample = 0.0f; }, "subsample", "must be in (0, 1], got 0"},
      {"colsample_bytree tiny", [](auto& p) { p.colsample_bytree = 1e-7f; }, "", nullptr},
      {"colsample_bylevel", [](auto& p) { p.colsample_bylevel = 1.5f; }, "colsample_bylevel",
       "must be in (0, 1], got 1.5"},
      {"colsample_bynode", [](auto& p) { p.colsample_bynode = kNaN; }, "colsample_bynode",
       "must be a finite number, got NaN"},
      {"max_depth 30", [](auto& p) { p.max_depth = 30; }, "", nullptr},
      {"max_depth 31", [](auto& p) { p.max_depth = 31; }, "max_depth", "must be <= 30, got 31"},
      {"max_bin 1", [](auto& p) { p.max_bin = 1; }, "max_bin", "must be >= 2, got 1"},
      {"max_bin 2", [](auto& p) { p.max_bin = 2; }, "", nullptr},
      {"num_parallel_tree", [](auto& p) { p.num_parallel_tree = 0; }, "num_parallel_tree",
       "must be >= 1, got 0"},
      {"max_cat_to_onehot", [](auto& p) { p.max_cat_to_onehot = 0; }, "max_cat_to_onehot",
       "must be >= 1, got 0"},
      {"max_cat_threshold", [](auto& p) { p.max_cat_threshold = 0; }, "max_cat_threshold",
       "must be >= 1, got 0"},
      {"sparse_threshold", [](auto& p) { p.sparse_threshold = 1.5; }, "sparse_threshold",
       "must be in [0, 1], got 1.5"},
      {"sparse_threshold NaN",
       [](auto& p) { p.sparse_threshold = std::numeric_limits<double>::quiet_NaN(); },
       "sparse_threshold", "must be a finite number, got NaN"},
      {"opt_dense_col", [](auto& p) { p.opt_dense_col = -0.5f; }, "opt_dense_col",
       "must be in [0, 1], got -0.5"},
      {"max_cached_hist_node 0", [](auto& p) { p.max_cached_hist_node = 0; },
       "max_cached_hist_node", "must be >= 1, got 0"},
      {"max_cached_hist_node 1", [](auto& p) { p.max_cached_hist_node = 1; }, "", nullptr},
      {"depth and leaves 0",
       [](auto& p) {
         // Both limits at 0 leave tree size unbounded, and the joint error is filed under
         // max_depth.
         p.max_depth = 0;
         p.max_leaves = 0;
       },
       "max_depth",
       "max_depth and max_leaves cannot both be 0 (unconstrained); set a depth limit or a leaf "
       "limit"},
      {"leaf limit only",
       [](auto& p) {
         // A leaf limit alone is enough, so max_depth 0 is accepted when max_leaves is positive.
         p.max_depth = 0;
         p.max_leaves = 31;
       },
       "", nullptr},
      {"empty updater", [](auto& p) { p.updater = std::vector<U>{}; }, "updater",
       "the updater sequence must not be empty"},
      {"empty interaction group",
       [](auto& p) {
         // One empty group fails even beside a non-empty one, while an empty list of groups passes
         // in the next row.
         p.interaction_constraints = {{0, 1}, {}};
       },
       "interaction_constraints", "interaction groups must not be empty"},
      {"no interaction groups", [](auto& p) { p.interaction_constraints = Groups{}; }, "", nullptr},
      {"multi output auto", [](auto& p) { p.multi_strategy = MultiStrategy::MultiOutputTree; }, "",
       nullptr},
      {"multi output hist",
       [](auto& p) {
         // multi_output_tree is accepted under hist and under the default method, which the "multi
         // output auto" row leaves in place.
         p.multi_strategy = MultiStrategy::MultiOutputTree;
         p.tree_method = TreeMethod::Hist;
       },
       "", nullptr},
      {"multi output approx",
       [](auto& p) {
         p.multi_strategy = MultiStrategy::MultiOutputTree;
         // approx and exact are refused, and the reason quotes the offending method name.
         p.tree_method = TreeMethod::Approx;
       },
       "multi_strategy", "`multi_output_tree` needs tree_method `hist` or `auto`, got `approx`"},
      {"multi output exact",
       [](auto& p) {
         p.multi_strategy = MultiStrategy::MultiOutputTree;
         p.tree_method = TreeMethod::Exact;
       },
       "multi_strategy", "`multi_output_tree` needs tree_method `hist` or `auto`, got `exact`"},
  };
  expect_tree_cases(std::begin(cases), std::end(cases), &TreeBoosterParameters::validate);
}

// Each record breaks two checks; the earlier one in the validation order is reported.
TEST(TreeBoosterParameters, FirstFailingCheckWins) {
  // Each edit assigns the later-checked field first, so the order of checks inside validate()
  // decides the reported field, not the order of assignments. Chained pairwise, the rows pin the
  // whole sequence from eta through to multi_strategy.
  const TreeCase cases[] = {
      {"eta before gamma",
       [](auto& p) {
         p.gamma = -1.0f;
         p.eta = -1.0f;
       },
       "eta", "must be >= 0, got -1"},
      {"lambda before alpha",
       [](auto& p) {
         p.alpha = -1.0f;
         // A NaN lambda fails its finite test and is reported ahead of alpha's bound failure.
         p.lambda = kNaN;
       },
       "lambda", "must be a finite number, got NaN"},
      {"alpha before subsample",
       [](auto& p) {
         p.subsample = 0.0f;
         p.alpha = -1.0f;
       },
       "alpha", "must be >= 0, got -1"},
      {"colsample before max_depth",
       [](auto& p) {
         p.max_depth = 31;
         p.colsample_bynode = 2.0f;
       },
       "colsample_bynode", "must be in (0, 1], got 2"},
      {"max_depth before max_bin",
       [](auto& p) {
         p.max_bin = 1;
         p.max_depth = 31;
       },
       "max_depth", "must be <= 30, got 31"},
      {"max_cat_threshold before sparse_threshold",
       [](auto& p) {
         p.sparse_threshold = -1.0;
         p.max_cat_threshold = 0;
       },
       "max_cat_threshold", "must be >= 1, got 0"},
      {"sparse_threshold before opt_dense_col",
       [](auto& p) {
         p.opt_dense_col = 2.0f;
         p.sparse_threshold = 2.0;
       },
       "sparse_threshold", "must be in [0, 1], got 2"},
      {"opt_dense_col before max_cached_hist_node",
       [](auto& p) {
         p.max_cached_hist_node = 0;
         p.opt_dense_col = 2.0f;
       },
       "opt_dense_col", "must be in [0, 1], got 2"},
      {"max_cached_hist_node before depth and leaves",
       [](auto& p) {
         // Setting only max_depth to 0 already triggers the joint depth-and-leaves error, so the
         // default max_leaves must be 0.
         p.max_depth = 0;
         p.max_cached_hist_node = 0;
       },
       "max_cached_hist_node", "must be >= 1, got 0"},
      {"depth and leaves before empty updater",
       [](auto& p) {
         p.updater = std::vector<U>{};
         p.max_depth = 0;
       },
       "max_depth",
       "max_depth and max_leaves cannot both be 0 (unconstrained); set a depth limit or a leaf "
       "limit"},
      {"empty updater before interaction groups",
       [](auto& p) {
         // Groups(1) is a list holding one empty group, which trips the empty-group check.
         p.interaction_constraints = Groups(1);
         p.updater = std::vector<U>{};
       },
       "updater", "the updater sequence must not be empty"},
      {"interaction groups before process type",
       [](auto& p) {
         // process_type update with no explicit updater fails the process-type check, but here it
         // must lose to the interaction-group error.
         p.process_type = ProcessType::Update;
         p.interaction_constraints = Groups(1);
       },
       "interaction_constraints", "interaction groups must not be empty"},
      {"process type before exact restrictions",
       [](auto& p) {
         // Exact with node sampling would fail the exact restrictions, yet the process-type error
         // is what surfaces.
         p.tree_method = TreeMethod::Exact;
         p.colsample_bynode = 0.5f;
         p.process_type = ProcessType::Update;
       },
       "process_type",
       "process_type=update needs an explicit `updater` of tree-modifying updaters (`refresh` "
       "and/or `prune`); the tree_method default grows new trees instead"},
      {"exact restrictions before multi strategy",
       [](auto& p) {
         // multi_output_tree under exact would fail the multi-strategy check, and the default
         // colsample_bynode raises nothing. The gradient-based sampling error is therefore the
         // first failure.
         p.multi_strategy = MultiStrategy::MultiOutputTree;
         p.tree_method = TreeMethod::Exact;
         p.sampling_method = SamplingMethod::GradientBased;
       },
       "sampling_method",
       "the `exact` tree method only supports `uniform` sampling, got `gradient_based`"},
  };
  expect_tree_cases(std::begin(cases), std::end(cases), &TreeBoosterParameters::validate);
}

// Under process_type default, a tree-modifying updater (refresh or prune) may not lead the
// sequence but may follow a grower, and no updater at all is fine. Under update, an explicit
// sequence is required and it may hold no grower; the first grower found is named.
TEST(TreeBoosterParameters, ProcessTypeAgainstUpdaters) {
  const TreeCase cases[] = {
      {"default leads with refresh", [](auto& p) { p.updater = {{U::Refresh}}; }, "updater",
       "`refresh` only modifies existing trees, so it cannot lead the updater sequence under "
       "process_type=default"},
      {"default leads with prune",
       [](auto& p) {
         p.updater = {{U::Prune, U::GrowHistmaker}};
       },
       "updater",
       "`prune` only modifies existing trees, so it cannot lead the updater sequence under "
       "process_type=default"},
      {"default grows then refreshes",
       [](auto& p) {
         // refresh after a grower passes, because only the leading updater is restricted under
         // default.
         p.updater = {{U::GrowQuantileHistmaker, U::Refresh}};
       },
       "", nullptr},
      {"default without updater", [](auto&) {}, "", nullptr},
      {"update without updater", [](auto& p) { p.process_type = ProcessType::Update; },
       "process_type",
       "process_type=update needs an explicit `updater` of tree-modifying updaters (`refresh` "
       "and/or `prune`); the tree_method default grows new trees instead"},
      {"update prunes and refreshes",
       [](auto& p) {
         p.process_type = ProcessType::Update;
         p.updater = {{U::Prune, U::Refresh}};
       },
       "", nullptr},
      {"update names the first grower",
       [](auto& p) {
         p.process_type = ProcessType::Update;
         // The leading refresh is allowed. grow_histmaker is reported because it is the first
         // grower, not grow_colmaker after it.
         p.updater = {{U::Refresh, U::GrowHistmaker, U::GrowColmaker}};
       },
       "updater", "`grow_histmaker` grows new trees, which process_type=update forbids"},
      {"update refuses accelerator growers",
       [](auto& p) {
         p.process_type = ProcessType::Update;
         // Accelerator growers count as growers too.
         p.updater = {{U::GrowGpuHist}};
       },
       "updater", "`grow_gpu_hist` grows new trees, which process_type=update forbids"},
  };
  // Called directly, so the field checks are bypassed.
  expect_tree_cases(std::begin(cases), std::end(cases),
                    &TreeBoosterParameters::validate_process_type);
  // Through validate() the same rule applies after the field checks.
  TreeBoosterParameters p;
  // The default record passes every field check, so validate() reaches the process-type rule and
  // reports the leading refresh.
  p.updater = {{U::Refresh}};
  EXPECT_TRUE(FailsWith(p.validate(), "updater",
                        "`refresh` only modifies existing trees, so it cannot lead the updater "
                        "sequence under process_type=default"));
}

// The exact restrictions follow the resolved pipeline rather than tree_method alone. Exact with
// its default pipeline is checked, an explicit list without grow_colmaker is exempt even under
// exact, and grow_colmaker listed under hist is checked. Node sampling is tested before the
// sampling method.
TEST(TreeBoosterParameters, ExactRestrictionsApplyWhenThePipelineUsesTheExactGrower) {
  const TreeCase cases[] = {
      {"exact samples by node",
       [](auto& p) {
         p.tree_method = TreeMethod::Exact;
         p.colsample_bynode = 0.5f;
       },
       "colsample_bynode", "column sampling by node is not supported by the `exact` tree method"},
      {"explicit list without the exact grower is exempt",
       [](auto& p) {
         p.tree_method = TreeMethod::Exact;
         p.colsample_bynode = 0.5f;
         p.updater = {{U::GrowQuantileHistmaker}};
       },
       "", nullptr},
      {"explicit exact grower under hist",
       [](auto& p) {
         p.tree_method = TreeMethod::Hist;
         p.colsample_bynode = 0.5f;
         p.updater = {{U::GrowQuantileHistmaker, U::GrowColmaker}};
       },
       "colsample_bynode", "column sampling by node is not supported by the `exact` tree method"},
      {"exact with gradient-based sampling",
       [](auto& p) {
         p.tree_method = TreeMethod::Exact;
         p.sampling_method = SamplingMethod::GradientBased;
       },
       "sampling_method",
       "the `exact` tree method only supports `uniform` sampling, got `gradient_based`"},
      {"node sampling reported before sampling method",
       [](auto& p) {
         p.tree_method = TreeMethod::Exact;
         p.sampling_method = SamplingMethod::GradientBased;
         p.colsample_bynode = 0.9f;
       },
       "colsample_bynode", "column sampling by node is not supported by the `exact` tree method"},
      {"hist may sample by node and by gradient",
       [](auto& p) {
         p.tree_method = TreeMethod::Hist;
         p.sampling_method = SamplingMethod::GradientBased;
         p.colsample_bynode = 0.5f;
       },
       "", nullptr},
  };
  // Run once against the restriction check alone and once through validate(); the outcomes agree
  // because every other field keeps a passing default.
  expect_tree_cases(std::begin(cases), std::end(cases),
                    &TreeBoosterParameters::validate_exact_restrictions);
  expect_tree_cases(std::begin(cases), std::end(cases), &TreeBoosterParameters::validate);
}

// Exact runs only on CPU, as grow_colmaker followed by prune. Approx maps to grow_histmaker on CPU
// and grow_gpu_approx on CUDA but fails on SYCL, and auto and hist pick the same grower per
// device. The auto rows use cuda:2 and sycl:gpu to show that ordinal and kind do not change the
// choice, while the exact error texts print them.
TEST(TreeBoosterParameters, ResolvedUpdatersByMethodAndDevice) {
  const Device cpu;
  const Device cuda = Device::Cuda{};
  const Device cuda2 = Device::Cuda{2};
  const Device sycl = Device::Sycl{};
  const Device sycl_gpu = Device::Sycl{Device::Sycl::Kind::Gpu, std::nullopt};
  struct Resolution {
    const char* label;
    TreeMethod method;
    Device device;
    std::vector<U> pipeline;
    // Failures are always filed under tree_method; for those rows pipeline stays empty and is
    // never compared.
    const char* reason;  // non-null: an error named tree_method
  };
  const char* approx_sycl =
      "the `approx` tree method has no SYCL updater; use `hist` or `device=cpu`";
  const Resolution cases[] = {
      {"exact cpu", TreeMethod::Exact, cpu, {U::GrowColmaker, U::Prune}, nullptr},
      {"exact cuda",
       TreeMethod::Exact,
       cuda,
       {},
       "the `exact` tree method is not supported on device `cuda`"},
      {"exact cuda:2",
       TreeMethod::Exact,
       cuda2,
       {},
       "the `exact` tree method is not supported on device `cuda:2`"},
      {"exact sycl:gpu",
       TreeMethod::Exact,
       sycl_gpu,
       {},
       "the `exact` tree method is not supported on device `sycl:gpu`"},
      {"approx cpu", TreeMethod::Approx, cpu, {U::GrowHistmaker}, nullptr},
      {"approx cuda", TreeMethod::Approx, cuda, {U::GrowGpuApprox}, nullptr},
      {"approx sycl", TreeMethod::Approx, sycl, {}, approx_sycl},
      {"auto cpu", TreeMethod::Auto, cpu, {U::GrowQuantileHistmaker}, nullptr},
      {"auto cuda", TreeMethod::Auto, cuda2, {U::GrowGpuHist}, nullptr},
      {"auto sycl", TreeMethod::Auto, sycl_gpu, {U::GrowQuantileHistmakerSycl}, nullptr},
      {"hist cpu", TreeMethod::Hist, cpu, {U::GrowQuantileHistmaker}, nullptr},
      {"hist cuda", TreeMethod::Hist, cuda, {U::GrowGpuHist}, nullptr},
      {"hist sycl", TreeMethod::Hist, sycl, {U::GrowQuantileHistmakerSycl}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TreeBoosterParameters p;
    p.tree_method = c.method;
    const auto pipeline = p.resolved_updaters(c.device);
    if (c.reason != nullptr) {
      EXPECT_TRUE(FailsWith(pipeline, "tree_method", c.reason));
      continue;
    }
    // Stop before dereferencing a failed resolution.
    ASSERT_TRUE(Succeeds(pipeline));
    EXPECT_EQ(*pipeline, c.pipeline);
  }
}

// An explicit updater list comes back verbatim, order and repeats included, even for exact on
// CUDA, a pairing the resolution table rejects when no list is given.
TEST(TreeBoosterParameters, ExplicitUpdatersAreCopiedWhateverMethodAndDevice) {
  TreeBoosterParameters p;
  p.tree_method = TreeMethod::Exact;
  p.updater = {{U::Refresh, U::Prune, U::Refresh}};
  const auto pipeline = p.resolved_updaters(Device::Cuda{});
  ASSERT_TRUE(Succeeds(pipeline));
  EXPECT_EQ(*pipeline, (std::vector<U>{U::Refresh, U::Prune, U::Refresh}));
}

// Formatting through fmt must yield the snake_case configuration text of each enumerator.
TEST(TreeEnumerations, PrintTheirConfigurationTexts) {
  const std::pair<std::string, const char*> cases[] = {
      {fmt::format("{}", TreeMethod::Auto), "auto"},
      {fmt::format("{}", TreeMethod::Exact), "exact"},
      {fmt::format("{}", TreeMethod::Approx), "approx"},
      {fmt::format("{}", TreeMethod::Hist), "hist"},
      {fmt::format("{}", U::GrowColmaker), "grow_colmaker"},
      {fmt::format("{}", U::GrowHistmaker), "grow_histmaker"},
      {fmt::format("{}", U::GrowQuantileHistmaker), "grow_quantile_histmaker"},
      {fmt::format("{}", U::GrowQuantileHistmakerSycl), "grow_quantile_histmaker_sycl"},
      {fmt::format("{}", U::GrowGpuHist), "grow_gpu_hist"},
      {fmt::format("{}", U::GrowGpuApprox), "grow_gpu_approx"},
      {fmt::format("{}", U::Prune), "prune"},
      {fmt::format("{}", U::Refresh), "refresh"},
      {fmt::format("{}", GrowPolicy::Depthwise), "depthwise"},
      {fmt::format("{}", GrowPolicy::Lossguide), "lossguide"},
      {fmt::format("{}", SamplingMethod::Uniform), "uniform"},
      {fmt::format("{}", SamplingMethod::GradientBased), "gradient_based"},
      {fmt::format("{}", MultiStrategy::OneOutputPerTree), "one_output_per_tree"},
      {fmt::format("{}", MultiStrategy::MultiOutputTree), "multi_output_tree"},
  };
  for (const auto& [printed, text] : cases) EXPECT_EQ(printed, text);
}

}  // namespace
}  // namespace kestrum
