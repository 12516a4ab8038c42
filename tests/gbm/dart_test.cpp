// Dropout: which trees it chooses with which draws, how new and dropped trees are weighted, taking
// outputs out of the cache and back in, and, through whole fits, that the cache holds the
// reweighted ensemble.
#include "kestrum/gbm/dart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

// An ensemble of single-leaf trees with the given weights.
GBTreeModel weighted_stumps(const std::vector<float>& weights) {
  // Single-leaf trees, so dropout can be tested on the tree weights alone, with no splits
  // involved.
  GBTreeModel model;
  model.num_feature = 1;
  for (const float w : weights) model.append(RegTree::new_multi(1, 1), 0, w);
  return model;
}

// Each case runs choose on a generator seeded with 11. A replay skips one draw per tree, and the
// draw after those is passed to `expected` as the forced draw. A third generator, advanced by
// `draws`, must then give the same next u32, which checks how many draws choose used. For example,
// a uniform forced drop over 4 trees uses 5 draws.
TEST(Dropout, ChoosesWithTheStatedDraws) {
  // Rates of 0 and 1 make each tree's draw decide nothing; what is left to the generator is the
  // forced pick, from the draw after the trees' own (`forced`).
  struct Case {
    const char* name;
    DartSettings settings;
    std::vector<float> weights;
    std::vector<uint32_t> (*expected)(double forced);
    // The number of next_f64 draws choose must use, including draws that end up deciding nothing.
    int draws;
  } const kCases[] = {
      {"no trees", {.rate_drop = 1.0f}, {}, [](double) { return std::vector<uint32_t>{}; }, 0},
      {"uniform, every tree",
       {.rate_drop = 1.0f},
       {1, 1, 1, 1},
       [](double) {
         return std::vector<uint32_t>{0, 1, 2, 3};
       },
       4},
      {"uniform, none", {}, {1, 1, 1, 1}, [](double) { return std::vector<uint32_t>{}; }, 4},
      {"skipped: one draw",
       {.rate_drop = 1.0f, .skip_drop = 1.0f},
       {1, 1, 1, 1},
       [](double) { return std::vector<uint32_t>{}; },
       1},
      {"uniform forced pick is floor(d * n)",
       {.force_one_drop = true},
       {1, 1, 1, 1},
       [](double d) { return std::vector<uint32_t>{static_cast<uint32_t>(d * 4.0)}; },
       5},
      {"weighted, every tree",
       {.rate_drop = 1.0f, .weighted = true},
       {1, 1, 1, 1},
       [](double) {
         return std::vector<uint32_t>{0, 1, 2, 3};
       },
       4},
      {"weighted forced pick: the first running sum at least W * r",
       {.weighted = true, .force_one_drop = true},
       {0.25f, 0.25f, 0.25f, 0.25f},
       [](double d) {
         // Running sums are 0.25, 0.5, 0.75 and 1. For d = 0.6, ceil(2.4) = 3 picks index 2, the
         // first sum of at least 0.6. The max with 1 keeps d = 0 at index 0.
         const float target = static_cast<float>(d);  // W is 1
         return std::vector<uint32_t>{static_cast<uint32_t>(std::max(std::ceil(target * 4), 1.0f)) -
                                      1};
       },
       5},
      {"weights summing to at most 1e-6 fall back to uniform, unforced",
       {.weighted = true, .force_one_drop = true},
       {2e-7f, 2e-7f, 2e-7f, 2e-7f},
       [](double) { return std::vector<uint32_t>{}; },
       4},
  };
  constexpr uint32_t kSeed = 11;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const GBTreeModel model = weighted_stumps(c.weights);
    Mt19937 rng(kSeed);
    const std::vector<uint32_t> dropped = Dropout(c.settings).choose(model, rng);
    Mt19937 replay(kSeed);
    for (size_t i = 0; i < c.weights.size(); ++i) replay.next_f64();
    EXPECT_EQ(dropped, c.expected(replay.next_f64()));
    Mt19937 after(kSeed);
    for (int i = 0; i < c.draws; ++i) after.next_f64();
    EXPECT_EQ(rng.next_u32(), after.next_u32());
  }
}

// With lr 0.1 and 3 trees dropped, tree normalisation gives the new tree 1/(3 + 0.1) and scales
// dropped trees by 3/3.1. Forest normalisation uses 1/(1 + 0.1) for both, whatever the count.
TEST(Dropout, WeighsNewAndDroppedTrees) {
  struct Case {
    const char* name;
    bool forest;
    std::vector<uint32_t> dropped;
    float new_tree, dropped_factor;
  } const kCases[] = {
      {"nothing dropped", false, {}, 1.0f, 1.0f},
      {"tree normalisation", false, {0, 2, 5}, 1.0f / 3.1f, 3.0f / 3.1f},
      {"forest normalisation", true, {0, 2, 5}, 1.0f / 1.1f, 1.0f / 1.1f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // eta 0.4 over 4 trees an iteration: lr = 0.1.
    Dropout dropout({.eta = 0.4f, .forest = c.forest});
    dropout.set_dropped(c.dropped);
    const DropWeights w = dropout.weights(4);
    EXPECT_FLOAT_EQ(w.new_tree, c.new_tree);
    EXPECT_FLOAT_EQ(w.dropped_factor, c.dropped_factor);
  }
}

// Row 0 (value 0) falls left to leaf 1 and row 1 (value 1) falls right to leaf 2. The first,
// single-leaf tree is never dropped, so only tree 1 changes the cache.
TEST(Dropout, RemovesOutputsAndRestoresThemReweighted) {
  // One split on feature 0 at 0.5: the first row goes left (1), the second right (2).
  RegTree tree = RegTree::new_multi(1, 1);
  tree.expand_node(0, {.split_cond = 0.5f, .left_leaf = 1.0f, .right_leaf = 2.0f});
  GBTreeModel model;
  model.num_feature = 1;
  model.append(RegTree::new_multi(1, 1), 0, 1.0f);
  model.append(std::move(tree), 0, 1.0f);
  const std::vector<float> values{0.0f, 1.0f};
  const DMatrix m = *DMatrix::from_dense(values, 2, 1, fixtures::kMissing);
  std::vector<float> cache{10.0f, 10.0f};

  Dropout dropout({.rate_drop = 1.0f});
  dropout.set_dropped({1});
  // Takes tree 1's weighted output out of the cache: 10 − 1 = 9 and 10 − 2 = 8.
  Dropout::remove(model, dropout.dropped(), m, cache);
  EXPECT_EQ(cache, (std::vector<float>{9.0f, 8.0f}));
  // Sets tree 1's weight to 0.5 and adds back 0.5 × its leaf: 9 + 0.5 = 9.5 and 8 + 1 = 9. Then it
  // clears the dropped list, so a second call has nothing to restore.
  dropout.restore(model, 0.5f, m, cache);
  EXPECT_EQ(model.tree_weights, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(cache, (std::vector<float>{9.5f, 9.0f}));
  // Nothing stays dropped: a second end of the iteration changes nothing.
  EXPECT_TRUE(dropout.dropped().empty());
  dropout.restore(model, 0.5f, m, cache);
  EXPECT_EQ(model.tree_weights, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(cache, (std::vector<float>{9.5f, 9.0f}));
}

TrainingParameters dart_params(uint32_t rounds, DartParameters dart, uint64_t seed) {
  auto p = quiet_params(rounds);
  p.booster_parameters.seed = seed;
  p.booster_parameters.booster = BoosterKind::Dart{TreeBoosterParameters{}, dart};
  return p;
}

// Walks every tree with its stored weight and the base margins, and requires the cached training
// predictions to match within 1e-5. Any drop not taken out of the cache, or weight not put back
// into it, shows up here.
void expect_cache_holds_the_model(const TrainResult& r, const DMatrix& m) {
  const auto& model = r.learner.booster.tree()->model();
  const auto walked =
      predictor::predict_margin(model, m, r.learner.base_margins, 0, model.trees.size());
  fixtures::expect_values_near(r.learner.train_predictions, walked, 1e-5);
}

// The first tree has nothing to drop, so its weight is 1. In each later round the loop redraws
// exactly as the fit does: n draws, then the forced draw d. Because the check uses exact float
// equality, the expected weights repeat the fit's float arithmetic.
TEST(Dart, ForcedDropFollowsTheGeneratorAndReweights) {
  const DMatrix m = make_problem(Labels::Regression);
  DartParameters dart;
  dart.force_one_drop = true;  // rate_drop 0: the forced drop is the only one
  const uint64_t seed = 5;
  auto result = api::train(dart_params(5, dart, seed), m, {});
  ASSERT_TRUE(fixtures::Succeeds(result));

  // Without sampling the fit draws only for dropout: per iteration one draw per existing tree,
  // then the forced pick floor(d × n).
  const float eta = 0.3f;
  // With one tree per round, lr is eta. A single dropped tree gives k = 1, so the dropped factor
  // 1/(1 + lr) and the new tree's weight are the same value.
  const float factor = 1.0f / (1.0f + eta);
  std::vector<float> expected{1.0f};
  Mt19937 rng(static_cast<uint32_t>(seed));
  for (size_t n = 1; n < 5; ++n) {
    for (size_t i = 0; i < n; ++i) rng.next_f64();
    const double d = rng.next_f64();
    // The min keeps the pick at n − 1 or below, even if d × n rounds up to n.
    const auto pick = std::min<size_t>(static_cast<size_t>(d * static_cast<double>(n)), n - 1);
    expected[pick] = expected[pick] * factor;
    expected.push_back(1.0f / (1.0f + eta));
  }
  EXPECT_EQ(result->learner.booster.tree()->model().tree_weights, expected);
  expect_cache_holds_the_model(*result, m);
}

// Every existing tree is dropped in every round. With tree normalisation and k = 2, the new tree
// gets 1/2.3 and both old trees are scaled by 2/2.3; forest normalisation uses 1/1.3 for both.
TEST(Dart, DropEverythingUnderBothNormalisations) {
  const DMatrix m = make_problem(Labels::Regression);
  for (const auto normalization : {DropNormalization::Tree, DropNormalization::Forest}) {
    SCOPED_TRACE(static_cast<int>(normalization));
    DartParameters dart;
    dart.rate_drop = 1.0f;
    dart.drop_normalization = normalization;
    auto result = api::train(dart_params(4, dart, 1), m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    const float lr = 0.3f;
    std::vector<float> expected{1.0f};
    for (size_t k = 1; k < 4; ++k) {
      const float kf = static_cast<float>(k);
      const bool forest = normalization == DropNormalization::Forest;
      const float new_weight = forest ? 1.0f / (1.0f + lr) : 1.0f / (kf + lr);
      const float dropped = forest ? 1.0f / (1.0f + lr) : kf / (kf + lr);
      for (float& w : expected) w = w * dropped;
      expected.push_back(new_weight);
    }
    EXPECT_EQ(result->learner.booster.tree()->model().tree_weights, expected);
    expect_cache_holds_the_model(*result, m);
  }
}

// A skip rate of 1 cancels every drop, and the default parameters drop nothing, so all four
// weights stay at 1.
TEST(Dart, SkipOrNoRateDropsNothing) {
  const DMatrix m = make_problem(Labels::Regression);
  DartParameters skip;
  skip.rate_drop = 1.0f;
  skip.skip_drop = 1.0f;
  DartParameters none;
  for (const auto& dart : {skip, none}) {
    auto result = api::train(dart_params(4, dart, 3), m, {});
    ASSERT_TRUE(fixtures::Succeeds(result));
    EXPECT_EQ(result->learner.booster.tree()->model().tree_weights, std::vector<float>(4, 1.0f));
  }
}

// Weighted draws cannot be replayed here, so the test checks only the bounds: each weight is
// positive and at most 1, since dropping only multiplies weights by factors below 1. It also
// checks that the cache matches the model.
TEST(Dart, WeightedSamplingKeepsWeightsAndCacheConsistent) {
  const DMatrix m = make_problem(Labels::Regression);
  DartParameters dart;
  dart.rate_drop = 0.5f;
  dart.drop_sampling = DropSampling::Weighted;
  dart.force_one_drop = true;
  auto result = api::train(dart_params(6, dart, 8), m, {});
  ASSERT_TRUE(fixtures::Succeeds(result));
  const auto& weights = result->learner.booster.tree()->model().tree_weights;
  ASSERT_EQ(weights.size(), 6u);
  for (const float w : weights) {
    EXPECT_GT(w, 0.0f);
    EXPECT_LE(w, 1.0f);
  }
  expect_cache_holds_the_model(*result, m);
}

}  // namespace
}  // namespace kestrum
