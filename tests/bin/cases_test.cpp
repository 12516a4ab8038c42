// The benchmark table: group order, case names and the settings each case changes, which data
// each case owns, and the options the cases take over.
#include "bin/cases.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "fixtures/expect.h"

namespace kestrum::bench {
namespace {

// Small non-default options whose values the tests look for in every case: 7 rounds, 3 threads,
// and 5 features, which shape the constraint vectors and the sparse-threshold names.
BenchOptions small_options() {
  BenchOptions options;
  options.rows = 64;
  options.features = 5;
  options.rounds = 7;
  options.threads = 3;
  return options;
}

// Builds the table and records a test failure if building it returns an error.
std::vector<Group> table_for(const BenchOptions& options) {
  auto table = groups(options);
  EXPECT_TRUE(fixtures::Succeeds(table));
  return std::move(*table);
}

// Returns the tree record of a case's booster. Cases with a linear booster have none, and the
// failure message names the case.
const TreeBoosterParameters& tree_of(const Case& c) {
  const auto* tree = c.params.booster_parameters.booster.tree_parameters();
  if (tree == nullptr) ADD_FAILURE() << c.name << " has no tree record";
  return *tree;
}

const LearningTaskParameters& task_of(const Case& c) {
  return c.params.booster_parameters.learning;
}

TEST(Groups, NamesAndCaseNamesInOrder) {
  struct Expected {
    std::string_view group;
    std::vector<std::string> cases;
  };
  // One entry per group, in table order. `categorical` appears twice (8 and 64 categories) and
  // `multi_strategy` twice (2 and 4 targets). The indices used by later tests follow this list: 17
  // is `sparse_threshold` and 20 is `nthread`.
  const Expected expected[] = {
      {"max_bin", {"max_bin=16", "max_bin=64", "max_bin=256", "max_bin=512"}},
      {"max_depth", {"max_depth=4", "max_depth=6", "max_depth=8", "max_depth=10"}},
      {"grow_policy",
       {"depthwise/max_leaves=16", "depthwise/max_leaves=64", "lossguide/max_leaves=16",
        "lossguide/max_leaves=64"}},
      {"subsample",
       {"subsample=1.0 (none)", "uniform/subsample=0.5", "uniform/subsample=0.1",
        "gradient_based/subsample=0.5", "gradient_based/subsample=0.1"}},
      {"colsample",
       {"no column sampling", "colsample_bytree=0.5", "colsample_bylevel=0.5",
        "colsample_bynode=0.5", "colsample_bytree=0.25", "colsample_bylevel=0.25",
        "colsample_bynode=0.25"}},
      {"num_parallel_tree", {"num_parallel_tree=1", "num_parallel_tree=2", "num_parallel_tree=4"}},
      {"constraints", {"unconstrained", "monotone (all features)", "interaction (2 groups)"}},
      {"max_cached_hist_node",
       {"max_cached_hist_node=65536", "max_cached_hist_node=64", "max_cached_hist_node=8",
        "max_cached_hist_node=1"}},
      {"objective",
       {"reg:squarederror", "reg:absoluteerror", "reg:pseudohubererror", "reg:logistic",
        "count:poisson", "reg:tweedie", "reg:quantileerror", "survival:cox"}},
      {"num_class", {"num_class=2", "num_class=4", "num_class=8"}},
      {"eval_metric", {"rmse", "mae", "logloss", "auc", "aucpr", "ndcg"}},
      {"dart", {"gbtree (no dropout)", "dart/rate_drop=0.1", "dart/rate_drop=0.5"}},
      {"tree_method",
       {"hist", "approx", "exact", "hist (varying hessian)", "approx (varying hessian)"}},
      {"opt_dense_col",
       {"exact/opt_dense_col=1", "exact/opt_dense_col=0.5", "exact/opt_dense_col=0"}},
      {"gblinear",
       {"gbtree (reference)", "gblinear/shotgun/cyclic", "gblinear/shotgun/shuffle",
        "gblinear/coord_descent/cyclic", "gblinear/coord_descent/random",
        "gblinear/coord_descent/thrifty", "gblinear/coord_descent/greedy"}},
      {"categorical",
       {"numeric baseline/8 values", "partition/8 cats", "one-hot/8 cats",
        "partition/max_cat_threshold=4", "partition/max_cat_threshold=64"}},
      {"categorical",
       {"numeric baseline/64 values", "partition/64 cats", "one-hot/64 cats",
        "partition/max_cat_threshold=4", "partition/max_cat_threshold=64"}},
      {"sparse_threshold", {}},  // names checked separately: they depend on the bin index
      {"multi_strategy", {"one_output_per_tree/2 targets", "multi_output_tree/2 targets"}},
      {"multi_strategy", {"one_output_per_tree/4 targets", "multi_output_tree/4 targets"}},
      {"nthread", {"nthread=1", "nthread=2", "nthread=4", "nthread=8"}},
  };
  const auto table = table_for(small_options());
  // There are 21 groups; their positions fix the indices used in the other tests.
  ASSERT_EQ(table.size(), std::size(expected));
  size_t total = 0;
  for (size_t g = 0; g < table.size(); ++g) {
    SCOPED_TRACE(expected[g].group);
    EXPECT_EQ(table[g].name, expected[g].group);
    total += table[g].cases.size();
    // Groups with no expected names are still counted in the total, but their names are not
    // compared.
    if (expected[g].cases.empty()) continue;
    std::vector<std::string> names;
    for (const Case& c : table[g].cases) names.push_back(c.name);
    EXPECT_EQ(names, expected[g].cases);
  }
  // 91 is the sum of the listed case counts (87) plus the four sparse-threshold cases checked
  // next.
  EXPECT_EQ(total, 91u);
  EXPECT_EQ(table[17].cases.size(), 4u);
}

TEST(Groups, EveryCaseStartsFromTheBaseRecord) {
  const BenchOptions options = small_options();
  for (const Group& g : table_for(options)) {
    for (const Case& c : g.cases) {
      SCOPED_TRACE(c.name);
      const auto& p = c.params;
      // Every case takes its round count from the options (7) and runs silently with no warnings
      // and no early stopping.
      EXPECT_EQ(p.num_boost_round, 7u);
      EXPECT_TRUE(std::holds_alternative<VerboseEval::Silent>(p.verbose_eval.value));
      EXPECT_FALSE(p.booster_parameters.print_warnings);
      EXPECT_FALSE(p.early_stopping_rounds);
      // The `nthread` group sets its own thread counts; every other case inherits the 3 from the
      // options.
      if (g.name != "nthread") {
        EXPECT_EQ(p.booster_parameters.nthread, 3u);
      }
    }
  }
}

TEST(Groups, SettingsTheCasesChange) {
  const BenchOptions options = small_options();
  const auto table = table_for(options);
  // Index 2 is "lossguide/max_leaves=16", and its depth limit is 0.
  const auto& grow = table[2].cases;
  EXPECT_EQ(tree_of(grow[2]).grow_policy, GrowPolicy::Lossguide);
  EXPECT_EQ(tree_of(grow[2]).max_leaves, 16u);
  EXPECT_EQ(tree_of(grow[2]).max_depth, 0u);

  // Index 0 keeps the full sample; index 4 is gradient-based sampling at 0.1.
  const auto& subsample = table[3].cases;
  EXPECT_EQ(tree_of(subsample[0]).subsample, 1.0f);
  EXPECT_EQ(tree_of(subsample[4]).sampling_method, SamplingMethod::GradientBased);
  EXPECT_EQ(tree_of(subsample[4]).subsample, 0.1f);

  // Index 5 is "colsample_bylevel=0.25"; the other two column samplers stay at 1.
  const auto& bylevel = tree_of(table[4].cases[5]);
  EXPECT_EQ(bylevel.colsample_bylevel, 0.25f);
  EXPECT_EQ(bylevel.colsample_bytree, 1.0f);
  EXPECT_EQ(bylevel.colsample_bynode, 1.0f);

  // Every `num_parallel_tree` case uses `subsample` 0.5.
  for (const Case& c : table[5].cases) EXPECT_EQ(tree_of(c).subsample, 0.5f);

  // With 5 features the monotone case holds five Increasing entries. The interaction case splits
  // the feature indices by parity: evens {0, 2, 4} and odds {1, 3}.
  const auto& constraints = table[6].cases;
  EXPECT_EQ(tree_of(constraints[1]).monotone_constraints,
            std::vector<MonotoneConstraint>(5, MonotoneConstraint::Increasing));
  const std::vector<std::vector<uint32_t>> parity{{0, 2, 4}, {1, 3}};
  EXPECT_EQ(tree_of(constraints[2]).interaction_constraints, parity);

  // The `max_cached_hist_node=1` case also raises `max_depth` to 12 and `max_bin` to 512.
  const auto& cached = tree_of(table[7].cases[3]);
  EXPECT_EQ(cached.max_cached_hist_node, 1u);
  EXPECT_EQ(cached.max_depth, 12u);
  EXPECT_EQ(cached.max_bin, 512u);

  // Index 2 is the pseudo-Huber objective with slope 1, and index 6 is the quantile objective with
  // the single alpha 0.5.
  const auto& objectives = table[8].cases;
  const auto* huber =
      std::get_if<learning::Objective::PseudoHuberError>(&task_of(objectives[2]).objective.value);
  ASSERT_NE(huber, nullptr);
  EXPECT_EQ(huber->huber_slope, 1.0f);
  const auto* quantile =
      std::get_if<learning::Objective::QuantileError>(&task_of(objectives[6]).objective.value);
  ASSERT_NE(quantile, nullptr);
  EXPECT_EQ(quantile->quantile_alpha, std::vector<float>{0.5f});

  // Index 2 of the `num_class` group is "num_class=8", built as a softprob objective.
  const auto* softprob =
      std::get_if<learning::Objective::Softprob>(&task_of(table[9].cases[2]).objective.value);
  ASSERT_NE(softprob, nullptr);
  EXPECT_EQ(softprob->num_class, 8u);

  // The ndcg case sets one metric and keeps the squared-error objective.
  const auto& ndcg = task_of(table[10].cases[5]);
  ASSERT_EQ(ndcg.eval_metric.size(), 1u);
  EXPECT_EQ(ndcg.eval_metric[0].to_string(), "ndcg");
  EXPECT_EQ(ndcg.objective.text(), "reg:squarederror");

  // Index 2 of the dart group is "dart/rate_drop=0.5", with `skip_drop` at 0.
  const auto* dart =
      std::get_if<BoosterKind::Dart>(&table[11].cases[2].params.booster_parameters.booster.value);
  ASSERT_NE(dart, nullptr);
  EXPECT_EQ(dart->dart.rate_drop, 0.5f);
  EXPECT_EQ(dart->dart.skip_drop, 0.0f);

  // "approx (varying hessian)" pairs the approx method with the logistic objective.
  const auto& varying = table[12].cases[4];
  EXPECT_EQ(tree_of(varying).tree_method, TreeMethod::Approx);
  EXPECT_EQ(task_of(varying).objective.text(), "reg:logistic");

  // Index 5 is "gblinear/coord_descent/thrifty", with eta 0.5 and no row batch limit.
  const auto* linear = std::get_if<BoosterKind::GbLinear>(
      &table[14].cases[5].params.booster_parameters.booster.value);
  ASSERT_NE(linear, nullptr);
  EXPECT_EQ(linear->linear.updater, LinearUpdater::CoordDescent);
  EXPECT_EQ(linear->linear.feature_selector, FeatureSelector::Thrifty);
  EXPECT_EQ(linear->linear.eta, 0.5f);
  EXPECT_EQ(linear->linear.max_row_perbatch, std::nullopt);

  // Groups 15 and 16 use 8 and 64 categories. The baseline keeps 4 and the partition cases force
  // 1. The one-hot case uses n + 1: 9 for 8 categories, 65 for 64.
  for (const size_t g : {15u, 16u}) {
    const uint32_t n = g == 15 ? 8 : 64;
    const auto& cats = table[g].cases;
    EXPECT_EQ(tree_of(cats[0]).max_cat_to_onehot, 4u);
    EXPECT_EQ(tree_of(cats[1]).max_cat_to_onehot, 1u);
    EXPECT_EQ(tree_of(cats[2]).max_cat_to_onehot, n + 1);
    EXPECT_EQ(tree_of(cats[3]).max_cat_threshold, 4u);
    EXPECT_EQ(tree_of(cats[4]).max_cat_to_onehot, 1u);
  }
  // Index 1 of group 19 is "multi_output_tree/4 targets".
  EXPECT_EQ(tree_of(table[19].cases[1]).multi_strategy, MultiStrategy::MultiOutputTree);
  EXPECT_EQ(table[20].cases[3].params.booster_parameters.nthread, 8u);
}

TEST(Groups, CaseOwnedDataSets) {
  const BenchOptions options = small_options();
  const auto table = table_for(options);
  size_t owned = 0;
  for (const Group& g : table) {
    for (const Case& c : g.cases) owned += c.data.has_value();
  }
  // 40 cases carry their own data set; the rest run on the shared one.
  EXPECT_EQ(owned, 40u);

  // The "num_class=4" case labels row r with r mod 4, so row 3 gets 3.
  EXPECT_EQ(table[9].cases[1].data->info.labels[3], 3.0f);  // class labels r mod 4
  // In the `tree_method` group, index 2 is "exact" and index 3 is "hist (varying hessian)".
  EXPECT_FALSE(table[12].cases[2].data);                    // exact runs on the shared set
  EXPECT_TRUE(table[12].cases[3].data);
  // A full 64 × 5 block would hold 320 entries; the `opt_dense_col` data holds fewer.
  EXPECT_LT(table[13].cases[0].data->num_entries(), 64u * 5u);  // sparse data

  for (const size_t g : {15u, 16u}) {
    const auto& cats = table[g].cases;
    // The baseline holds the same values with no categorical column.
    EXPECT_EQ(cats[0].data->values, cats[1].data->values);
    // Only the categorical cases mark columns 0 and 1 as categorical; column 2 stays numeric in
    // all of them.
    EXPECT_FALSE(cats[0].data->info.is_categorical(0));
    for (size_t i = 1; i < cats.size(); ++i) {
      EXPECT_TRUE(cats[i].data->info.is_categorical(0));
      EXPECT_TRUE(cats[i].data->info.is_categorical(1));
      EXPECT_FALSE(cats[i].data->info.is_categorical(2));
    }
  }
  // The two `multi_strategy` groups build data with 2 and 4 targets.
  EXPECT_EQ(table[18].cases[0].data->info.num_target, 2u);
  EXPECT_EQ(table[19].cases[1].data->info.num_target, 4u);
  // Deep copies: no two cases share storage.
  EXPECT_NE(table[17].cases[0].data->values.data(), table[17].cases[1].data->values.data());
}

// Each name reads "=<threshold> <sparse columns>/5 sparse <size>MiB". The 5 is the feature count
// from the small options, and the counts depend on the bin index built for each case.
TEST(Groups, SparseThresholdNamesDescribeTheBinIndex) {
  const BenchOptions options = small_options();
  const auto table = table_for(options);
  const auto& cases = table[17].cases;
  const std::regex shape(R"(=(0|0\.2|0\.5|1) ([0-9]+)/5 sparse [0-9]+\.[0-9]MiB)");
  // The thresholds in case order, matched one to one against each case's setting.
  const double thresholds[] = {0.0, 0.2, 0.5, 1.0};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cases[i].name, match, shape));
    EXPECT_EQ(tree_of(cases[i]).sparse_threshold, thresholds[i]);
  }
  // No column is sparse at threshold 0; at 1 every column but the complete last one is.
  EXPECT_EQ(cases[0].name.substr(0, 5), "=0 0/");
  EXPECT_EQ(cases[3].name.substr(0, 5), "=1 4/");
}

// With a single feature the monotone vector has one entry, and the parity split leaves the odd
// group empty.
TEST(Groups, OneFeatureTable) {
  BenchOptions options = small_options();
  options.features = 1;
  const auto table = table_for(options);
  const auto& constraints = table[6].cases;
  EXPECT_EQ(tree_of(constraints[1]).monotone_constraints.size(), 1u);
  const std::vector<std::vector<uint32_t>> parity{{0}, {}};
  EXPECT_EQ(tree_of(constraints[2]).interaction_constraints, parity);
}

}  // namespace
}  // namespace kestrum::bench
