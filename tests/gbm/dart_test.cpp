// Dropout: which trees a fixed seed drops, how new and dropped trees are weighted, and that the
// cache holds the reweighted ensemble.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

TrainingParameters dart_params(uint32_t rounds, DartParameters dart, uint64_t seed) {
  auto p = quiet_params(rounds);
  p.booster_parameters.seed = seed;
  p.booster_parameters.booster = BoosterKind::Dart{TreeBoosterParameters{}, dart};
  return p;
}

void expect_cache_holds_the_model(const TrainResult& r, const DMatrix& m) {
  const auto& model = r.learner.booster.tree()->model();
  const auto walked =
      predictor::predict_margin(model, m, r.learner.base_margins, 0, model.trees.size());
  fixtures::expect_values_near(r.learner.train_predictions, walked, 1e-5);
}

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
  const float factor = 1.0f / (1.0f + eta);
  std::vector<float> expected{1.0f};
  Mt19937 rng(static_cast<uint32_t>(seed));
  for (size_t n = 1; n < 5; ++n) {
    for (size_t i = 0; i < n; ++i) rng.next_f64();
    const double d = rng.next_f64();
    const auto pick = std::min<size_t>(static_cast<size_t>(d * static_cast<double>(n)), n - 1);
    expected[pick] = expected[pick] * factor;
    expected.push_back(1.0f / (1.0f + eta));
  }
  EXPECT_EQ(result->learner.booster.tree()->model().tree_weights, expected);
  expect_cache_holds_the_model(*result, m);
}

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
