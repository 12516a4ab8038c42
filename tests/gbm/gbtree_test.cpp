// The tree booster through whole fits: trees per group and parallel tree, multi-target trees,
// the prediction cache against a fresh walk, update pipelines and row-sampling draws.
#include "kestrum/gbm/gbtree.h"

#include <gtest/gtest.h>

#include <bit>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/predictor/predictor.h"

namespace kestrum {
namespace {

// Comparing bit patterns makes EXPECT_EQ demand identical floats with no tolerance, so 0.0f and
// -0.0f differ, and a cache that rounds even once differently from a fresh walk fails.
std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

// Recomputes margins from scratch by walking every tree of the model, indices 0 up to
// trees.size(), on top of the learner's base margins; the tests hold the learner's cached
// train_predictions against this.
std::vector<float> walked_margins(const TrainResult& r, const DMatrix& m) {
  const auto& model = model_of(r);
  return predictor::predict_margin(model, m, r.learner.base_margins, 0, model.trees.size());
}

// Two targets: the shared signal and its negation plus a feature.
DMatrix two_target_problem() {
  DMatrix m = make_problem(Labels::Regression, 200, 4);
  std::vector<float> labels;
  for (const float y : m.info.labels) {
    labels.push_back(y);
    // The second target is 1 - 0.5y, so a row with y = 2 gets the pair (2, 0); pairs go in row by
    // row, and set_labels_multi is told there are 2 targets per row.
    labels.push_back(1.0f - 0.5f * y);
  }
  EXPECT_TRUE(m.set_labels_multi(labels, 2));
  return m;
}

// Each case edits the default four-round parameters and trains; the learner's cached training
// margins must equal a fresh walk of the final model bit for bit, across tree methods, grow
// policies, sampling, pruning and several trees per iteration.
TEST(GBTree, CacheMatchesAFreshWalkOfTheModel) {
  struct Case {
    const char* name;
    void (*edit)(TrainingParameters&);
    Labels labels;
  };
  const Case cases[] = {
      {"hist", [](TrainingParameters&) {}, Labels::Regression},
      {"approx with a changing hessian",
       [](TrainingParameters& p) {
         tree_of(p).tree_method = TreeMethod::Approx;
         // With the logistic objective the hessian p(1 - p) depends on the current prediction, so
         // it differs from one iteration to the next.
         p.booster_parameters.learning.objective = learning::Objective::BinaryLogistic{};
       },
       Labels::Binary},
      {"exact", [](TrainingParameters& p) { tree_of(p).tree_method = TreeMethod::Exact; },
       Labels::Regression},
      {"lossguide with sampling",
       [](TrainingParameters& p) {
         tree_of(p).grow_policy = GrowPolicy::Lossguide;
         tree_of(p).max_leaves = 8;
         tree_of(p).subsample = 0.5f;
         tree_of(p).sampling_method = SamplingMethod::GradientBased;
       },
       Labels::Regression},
      {"pruned trees are walked",
       [](TrainingParameters& p) {
         // The prune updater runs after the grower and gamma 2 lets it cut splits, so the cache
         // must follow the trees as pruned rather than as grown.
         tree_of(p).updater =
             std::vector{TreeUpdaterName::GrowQuantileHistmaker, TreeUpdaterName::Prune};
         tree_of(p).gamma = 2.0f;
       },
       Labels::Regression},
      {"three classes, two parallel trees",
       [](TrainingParameters& p) {
         p.booster_parameters.learning.objective = learning::Objective::Softprob{3};
         tree_of(p).num_parallel_tree = 2;
       },
       Labels::ThreeClass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix m = make_problem(c.labels, 300, 5, 9, 0.1);
    auto p = quiet_params(4);
    c.edit(p);
    auto result = api::train(p, m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    EXPECT_EQ(bits(result->learner.train_predictions), bits(walked_margins(*result, m)));
  }
}

// Three classes times two parallel trees give six trees per iteration, twelve over two rounds;
// each class's parallel trees sit side by side, so groups run 0, 0, 1, 1, 2, 2 and repeat, and
// iterations() comes to 12 / 6 = 2.
TEST(GBTree, TreesPerIterationFollowGroupsAndParallelTrees) {
  const DMatrix m = make_problem(Labels::ThreeClass);
  auto p = quiet_params(2);
  p.booster_parameters.learning.objective = learning::Objective::Softprob{3};
  tree_of(p).num_parallel_tree = 2;
  // Row sampling is on to show that it leaves both the tree count and the unit tree weights alone.
  tree_of(p).subsample = 0.5f;
  auto result = api::train(p, m, {});
  ASSERT_TRUE(fixtures::Succeeds(result));
  const auto& model = model_of(*result);
  EXPECT_EQ(model.tree_group, (std::vector<uint32_t>{0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(model.tree_weights, std::vector<float>(12, 1.0f));
  EXPECT_EQ(model.iterations(), 2u);
}

// Split layout of a tree: what routing reads, bit for bit.
std::vector<std::tuple<int32_t, uint32_t, uint32_t>> layout(const RegTree& tree) {
  std::vector<std::tuple<int32_t, uint32_t, uint32_t>> out;
  for (const Node& n : tree.nodes()) {
    // Two layouts match only when every node has the same left child, the same feature and the
    // same threshold bits.
    out.emplace_back(n.left, n.split_index, std::bit_cast<uint32_t>(n.split_cond));
  }
  return out;
}

// The histogram path samples rows afresh for every parallel tree; approx samples a group once
// for all of them, so without column sampling its parallel trees come out the same.
TEST(GBTree, ParallelTreesSampleRowsPerTreeOnlyOnTheHistPath) {
  const DMatrix m = make_problem(Labels::Regression);
  for (const auto& [method, same] :
       {std::pair{TreeMethod::Hist, false}, std::pair{TreeMethod::Approx, true}}) {
    auto p = quiet_params(1);
    tree_of(p).tree_method = method;
    tree_of(p).num_parallel_tree = 2;
    tree_of(p).subsample = 0.5f;
    auto result = api::train(p, m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    const auto& trees = model_of(*result).trees;
    ASSERT_EQ(trees.size(), 2u);
    // A split root is needed: two single-leaf trees would have equal layouts on either path, and
    // the hist case would then fail for the wrong reason.
    EXPECT_GT(trees[0].num_nodes(), 1u);
    EXPECT_EQ(layout(trees[0]) == layout(trees[1]), same) << to_string(method);
  }
}

// Reseeding counts the iterations a continued fit takes over, so its row samples are the ones
// an uninterrupted fit draws; without it the continued fit starts the generator afresh.
TEST(GBTree, ReseedingMakesAContinuedFitSampleLikeAnUninterruptedOne) {
  const DMatrix m = make_problem(Labels::Regression);
  for (const bool reseed : {true, false}) {
    // Builds otherwise identical parameters for a given round count, so the whole, first and
    // continued fits differ only in how many rounds they run.
    auto params_for = [&](uint32_t rounds) {
      auto p = quiet_params(rounds);
      p.booster_parameters.reseed_each_iteration = reseed;
      p.booster_parameters.seed = 7;
      tree_of(p).subsample = 0.5f;
      return p;
    };
    auto whole = api::train(params_for(4), m, {});
    auto first = api::train(params_for(2), m, {});
    ASSERT_TRUE(fixtures::Succeeds(whole));
    ASSERT_TRUE(fixtures::Succeeds(first));
    auto rest = api::train_from(params_for(2), m, {}, &*first);
    ASSERT_TRUE(fixtures::Succeeds(rest));
    const auto& expected = model_of(*whole).trees;
    const auto& got = model_of(*rest).trees;
    ASSERT_EQ(got.size(), expected.size());
    // Tree 2 is the first tree the continued fit grows after the two it takes over; with reseeding
    // it must have the layout of the uninterrupted fit's third tree, and without reseeding a
    // different one.
    EXPECT_EQ(layout(got[2]) == layout(expected[2]), reseed) << "reseed " << reseed;
  }
}

TEST(GBTree, MultiTargetStrategies) {
  const DMatrix m = two_target_problem();
  for (const MultiStrategy strategy :
       {MultiStrategy::OneOutputPerTree, MultiStrategy::MultiOutputTree}) {
    SCOPED_TRACE(to_string(strategy));
    auto p = quiet_params(6);
    tree_of(p).multi_strategy = strategy;
    tree_of(p).subsample = 0.7f;
    const std::vector<api::EvalSet> evals{{m, "train"}};
    auto result = api::train(p, m, evals);
    ASSERT_TRUE(fixtures::Succeeds(result));
    const auto& model = model_of(*result);
    // One output per tree grows a tree per target each round, 6 × 2 = 12 trees with groups
    // alternating 0, 1; a multi-output tree serves both targets, so six trees, all in group 0,
    // each with two targets.
    if (strategy == MultiStrategy::OneOutputPerTree) {
      ASSERT_EQ(model.trees.size(), 12u);
      EXPECT_EQ(model.tree_group[0], 0u);
      EXPECT_EQ(model.tree_group[1], 1u);
      EXPECT_FALSE(model.trees[0].is_multi());
    } else {
      ASSERT_EQ(model.trees.size(), 6u);
      EXPECT_EQ(model.tree_group, std::vector<uint32_t>(6, 0));
      EXPECT_TRUE(model.trees[0].is_multi());
      EXPECT_EQ(model.trees[0].n_targets(), 2u);
    }
    // history.back()[0].second is the train metric after the last round and front() the one after
    // the first; it must fall for either strategy with row sampling on.
    EXPECT_LT(result->history.back()[0].second, result->history.front()[0].second);
    EXPECT_EQ(bits(result->learner.train_predictions), bits(walked_margins(*result, m)));
  }
}

TEST(GBTree, UpdatePipelineRevisitsTheEarlierTrees) {
  const DMatrix m = make_problem(Labels::Regression);
  auto grown = api::train(quiet_params(3), m, {});
  ASSERT_TRUE(fixtures::Succeeds(grown));
  const auto& earlier = model_of(*grown);

  auto p = quiet_params(5);  // two iterations more than the model holds: they add nothing
  tree_of(p).process_type = ProcessType::Update;
  tree_of(p).updater = std::vector{TreeUpdaterName::Prune};
  // A gamma of 1e30 makes every split cost more than it gains, so pruning is expected to collapse
  // each of the three earlier trees to its root.
  tree_of(p).gamma = 1e30f;
  auto pruned = api::train_from(p, m, {}, &*grown);
  ASSERT_TRUE(fixtures::Succeeds(pruned));
  const auto& model = model_of(*pruned);
  ASSERT_EQ(model.trees.size(), 3u);
  for (size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    ASSERT_GT(earlier.trees[t].num_nodes(), 1u);
    EXPECT_TRUE(model.trees[t].node(0).is_leaf());
    // The collapsed root becomes a leaf holding the root's base weight scaled by eta, compared
    // exactly as floats.
    EXPECT_EQ(model.trees[t].leaf_value(0), earlier.trees[t].stat(0).base_weight * tree_of(p).eta);
  }
  EXPECT_EQ(bits(pruned->learner.train_predictions), bits(walked_margins(*pruned, m)));
  // The earlier result keeps its own trees.
  EXPECT_GT(earlier.trees[0].num_nodes(), 1u);
}

TEST(GBTree, RefreshUpdateRewritesLeavesFromNewGradients) {
  const DMatrix m = make_problem(Labels::Regression);
  auto grown = api::train(quiet_params(2), m, {});
  ASSERT_TRUE(fixtures::Succeeds(grown));
  DMatrix shifted = m.clone();
  std::vector<float> labels = shifted.info.labels;
  // Adding 10 to every label moves every gradient, so refreshing from these labels has to change
  // at least one leaf value.
  for (float& y : labels) y += 10.0f;
  ASSERT_TRUE(shifted.set_labels(labels));

  auto p = quiet_params(2);
  tree_of(p).process_type = ProcessType::Update;
  tree_of(p).updater = std::vector{TreeUpdaterName::Refresh};
  auto refreshed = api::train_from(p, shifted, {}, &*grown);
  ASSERT_TRUE(fixtures::Succeeds(refreshed));
  const auto& before = model_of(*grown).trees[0];
  const auto& after = model_of(*refreshed).trees[0];
  ASSERT_EQ(after.num_nodes(), before.num_nodes());
  bool moved = false;
  // Refresh must keep the structure, with the same node count and the same split feature at every
  // node, while the leaves are checked for new values.
  for (uint64_t n = 0; n < after.num_nodes(); ++n) {
    EXPECT_EQ(after.node(n).split_index, before.node(n).split_index);
    if (after.node(n).is_leaf()) moved |= after.leaf_value(n) != before.leaf_value(n);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(bits(refreshed->learner.train_predictions), bits(walked_margins(*refreshed, shifted)));
}

// No subsample is set, so no rows are drawn and the seed has nothing to change: seeds 1 and 2 must
// give bit-identical train predictions.
TEST(GBTree, FullSubsampleDrawsNothing) {
  const DMatrix m = make_problem(Labels::Regression);
  std::vector<std::vector<uint32_t>> by_seed;
  for (const uint64_t seed : {1u, 2u}) {
    auto p = quiet_params(3);
    p.booster_parameters.seed = seed;
    auto result = api::train(p, m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    by_seed.push_back(bits(result->learner.train_predictions));
  }
  EXPECT_EQ(by_seed[0], by_seed[1]);
}

}  // namespace
}  // namespace kestrum
