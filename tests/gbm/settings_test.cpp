// Tree settings through whole fits: constraints hold in the grown trees, categorical columns are
// split as categories, and every grow policy and sampling method learns.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/predictor/predictor.h"

namespace kestrum {
namespace {

// Each case changes one group of tree settings on default six-round parameters; a case counts as
// learning when the train metric after the last round is below the one after the first.
TEST(TreeSettings, EveryGrowPolicyAndSamplingMethodLearns) {
  struct Case {
    const char* name;
    void (*edit)(TreeBoosterParameters&);
  };
  const Case cases[] = {
      {"lossguide",
       [](TreeBoosterParameters& t) {
         t.grow_policy = GrowPolicy::Lossguide;
         t.max_leaves = 6;
       }},
      {"uniform sampling", [](TreeBoosterParameters& t) { t.subsample = 0.6f; }},
      {"gradient-based sampling",
       [](TreeBoosterParameters& t) {
         t.subsample = 0.6f;
         t.sampling_method = SamplingMethod::GradientBased;
       }},
      {"column sampling at every stage",
       [](TreeBoosterParameters& t) {
         t.colsample_bytree = 0.8f;
         t.colsample_bylevel = 0.8f;
         t.colsample_bynode = 0.8f;
       }},
      {"approx with sampling",
       [](TreeBoosterParameters& t) {
         t.tree_method = TreeMethod::Approx;
         t.subsample = 0.7f;
       }},
      {"exact with row and column sampling",
       [](TreeBoosterParameters& t) {
         t.tree_method = TreeMethod::Exact;
         t.subsample = 0.7f;
         t.colsample_bylevel = 0.8f;
       }},
      {"parallel trees", [](TreeBoosterParameters& t) { t.num_parallel_tree = 3; }},
  };
  // The training matrix doubles as the evaluation set, so history holds its metric for every
  // round.
  const DMatrix m = make_problem(Labels::Regression, 300, 5, 4, 0.1);
  const std::vector<api::EvalSet> evals{{m, "train"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = quiet_params(6);
    c.edit(tree_of(p));
    auto result = api::train(p, m, evals);
    ASSERT_TRUE(fixtures::Succeeds(result));
    EXPECT_LT(result->history.back()[0].second, result->history.front()[0].second);
  }
}

TEST(TreeSettings, MonotoneConstraintsHoldAlongTheFeature) {
  const DMatrix m = make_problem(Labels::Regression, 400, 4);
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Exact}) {
    SCOPED_TRACE(to_string(method));
    auto p = quiet_params(8);
    tree_of(p).tree_method = method;
    // The signal rises with feature 0 and falls with feature 1: constrain both the other way.
    tree_of(p).monotone_constraints = {MonotoneConstraint::Decreasing,
                                       MonotoneConstraint::Increasing};
    auto result = api::train(p, m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    const auto& model = model_of(*result);
    for (const uint32_t f : {0u, 1u}) {
      // One row per grid value of feature f, the other features fixed.
      std::vector<float> grid;
      // Feature f sweeps 0 to 1 in 21 steps of 0.05 while the others keep the fixed row values, so
      // margins[k] is the model at f = k / 20.
      for (int k = 0; k <= 20; ++k) {
        std::vector<float> row{0.3f, 0.6f, 0.5f, 0.4f};
        row[f] = static_cast<float>(k) / 20.0f;
        grid.insert(grid.end(), row.begin(), row.end());
      }
      const DMatrix probe = *DMatrix::from_dense(grid, 21, 4, fixtures::kMissing);
      const auto margins = predictor::predict_margin(model, probe, result->learner.base_margins, 0,
                                                     model.trees.size());
      // Each neighbouring pair must respect its constraint: non-increasing along feature 0 and
      // non-decreasing along feature 1, with equal steps passing.
      for (size_t k = 1; k < margins.size(); ++k) {
        if (f == 0) {
          EXPECT_LE(margins[k], margins[k - 1]) << "feature 0 at step " << k;
        } else {
          EXPECT_GE(margins[k], margins[k - 1]) << "feature 1 at step " << k;
        }
      }
    }
  }
}

// The features split on along every root-to-leaf path of `tree`.
void collect_paths(const RegTree& tree, uint64_t nid, std::set<uint32_t> used,
                   std::vector<std::set<uint32_t>>& paths) {
  const Node& node = tree.node(nid);
  if (node.is_leaf()) {
    paths.push_back(used);
    return;
  }
  // used is a fresh copy in each call, so a feature added here reaches only this node's subtree
  // and never a sibling's path; a feature split on twice along one path counts once.
  used.insert(node.split_index);
  collect_paths(tree, static_cast<uint64_t>(node.left), used, paths);
  collect_paths(tree, static_cast<uint64_t>(node.right), used, paths);
}

TEST(TreeSettings, InteractionConstraintsKeepPathsInsideAGroup) {
  const DMatrix m = make_problem(Labels::Regression, 400, 5);
  // These sets repeat the constraint groups set below, kept sorted because std::includes needs
  // sorted ranges.
  const std::vector<std::set<uint32_t>> groups{{0, 2}, {1, 3, 4}};
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Exact}) {
    SCOPED_TRACE(to_string(method));
    auto p = quiet_params(6);
    tree_of(p).tree_method = method;
    tree_of(p).interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 2}, {1, 3, 4}};
    auto result = api::train(p, m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    size_t mixed_candidates = 0;
    for (const RegTree& tree : model_of(*result).trees) {
      std::vector<std::set<uint32_t>> paths;
      collect_paths(tree, 0, {}, paths);
      for (const auto& path : paths) {
        // A path of one feature always lies inside some group, so only longer paths can break the
        // constraint.
        mixed_candidates += path.size() > 1;
        // A path passes when one group holds every feature on it; a tree that is a single leaf
        // gives an empty path, which passes in any group.
        const bool inside = std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
          return std::includes(g.begin(), g.end(), path.begin(), path.end());
        });
        EXPECT_TRUE(inside);
      }
    }
    EXPECT_GT(mixed_candidates, 0u);  // paths of several features exist, so the test bites
  }
}

// Labels that depend on a category code only: categories 1 and 3 are high.
DMatrix category_problem(uint32_t categories) {
  const uint64_t rows = 300;
  std::vector<float> values(rows * 2);
  std::vector<float> labels(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    // The code cycles through 0 up to categories - 1 over the rows; with 3 categories only code 1
    // is high, so row 4 gets code 1 and label 5, while with 8 categories both 1 and 3 are high.
    const auto code = static_cast<uint32_t>(r % categories);
    values[r * 2] = static_cast<float>(code);
    // The second column repeats r % 7 / 7 and plays no part in the labels.
    values[r * 2 + 1] = static_cast<float>(r % 7) / 7.0f;
    labels[r] = (code == 1 || code == 3) ? 5.0f : 0.0f;
  }
  DMatrix m = *DMatrix::from_dense(values, rows, 2, fixtures::kMissing);
  EXPECT_TRUE(m.set_labels(labels));
  const std::vector<FeatureType> types{FeatureType::Categorical, FeatureType::Numerical};
  EXPECT_TRUE(m.set_feature_types(types));
  return m;
}

TEST(TreeSettings, CategoricalColumnsSplitByCategory) {
  // Three categories fall under the one-hot limit of 4; eight use the partition search.
  for (const uint32_t categories : {3u, 8u}) {
    for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Approx}) {
      SCOPED_TRACE(testing::Message() << categories << " categories, " << to_string(method));
      const DMatrix m = category_problem(categories);
      auto p = quiet_params(10);
      tree_of(p).tree_method = method;
      const std::vector<api::EvalSet> evals{{m, "train"}};
      auto result = api::train(p, m, evals);
      ASSERT_TRUE(fixtures::Succeeds(result));
      // The first tree must report a categorical split at 0, and the train metric must end below a
      // fifth of its first value.
      EXPECT_TRUE(model_of(*result).trees[0].is_categorical(0));
      EXPECT_LT(result->history.back()[0].second, 0.2 * result->history.front()[0].second);
    }
  }
}

}  // namespace
}  // namespace kestrum
