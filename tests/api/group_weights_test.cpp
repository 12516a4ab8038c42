// Ranking fits with one weight per query group: every ranking objective and booster path takes
// them (with row metrics watched, which weigh each row by its group's weight), the training call
// hands them to the group factor, equal weights cancel through the group ratio, and any other
// count is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/float_bits.h"
#include "fixtures/train.h"
#include "kestrum/api.h"
#include "kestrum/gbm/gbtree.h"
#include "kestrum/objective/objective.h"
#include "kestrum/predictor/gbtree_model.h"
#include "kestrum/tree/model.h"

namespace kestrum {
namespace {

using RankObjective = learning::Objective;

// 64 rows in 4 query groups of 16, relevance labels 0 to 2.
DMatrix grouped_rows(std::optional<std::vector<float>> group_weights) {
  DMatrix m = fixtures::make_problem(fixtures::Labels::Ranking, 64, 3);
  if (group_weights) {
    EXPECT_TRUE(m.set_group_weights(*group_weights));
  }
  return m;
}

enum class Method { Hist, Approx, Exact, Linear, SampledWithRefresh };

TrainingParameters weighted_fit(const RankObjective& objective, Method method, uint32_t rounds) {
  TrainingParameters p = quiet_params(rounds);
  p.booster_parameters.learning.objective = objective;
  if (method == Method::Linear) {
    p.booster_parameters.booster = BoosterKind::GbLinear{};
    return p;
  }
  auto& tree = tree_of(p);
  // The ndcg and map pair weights are small: any hessian may make a child.
  tree.min_child_weight = 0.0f;
  tree.tree_method = method == Method::Approx  ? TreeMethod::Approx
                     : method == Method::Exact ? TreeMethod::Exact
                                               : TreeMethod::Hist;
  if (method == Method::SampledWithRefresh) {
    tree.subsample = 0.5f;
    tree.updater = {TreeUpdaterName::GrowQuantileHistmaker, TreeUpdaterName::Refresh,
                    TreeUpdaterName::Prune};
  }
  return p;
}

const RankObjective kRankingObjectives[] = {RankObjective::RankPairwise{},
                                            RankObjective::RankNdcg{}, RankObjective::RankMap{}};

TEST(GroupWeights, RankingFitsTakeThemOnEveryPathWithRowMetricsWatched) {
  const DMatrix train = grouped_rows(std::vector<float>{1.0f, 2.0f, 0.5f, 3.0f});
  const DMatrix valid = grouped_rows(std::vector<float>{2.0f, 0.0f, 1.0f, 1.0f});
  const std::vector<api::EvalSet> evals{{train, "train"}, {valid, "valid"}};
  const char* metrics[] = {"ndcg@4",      "map",     "auc",
                           "rmse",        "mae",     "logloss",
                           "cox-nloglik", "ams@0.5", "interval-regression-accuracy"};
  for (const RankObjective& objective : kRankingObjectives) {
    SCOPED_TRACE(std::string(objective.text()));
    for (const Method method : {Method::Hist, Method::Approx, Method::Exact, Method::Linear,
                                Method::SampledWithRefresh}) {
      SCOPED_TRACE(static_cast<int>(method));
      TrainingParameters p = weighted_fit(objective, method, 3);
      for (const char* m : metrics) {
        p.booster_parameters.learning.eval_metric.push_back(*EvalMetric::from_str(m));
      }
      const auto result = api::train(p, train, evals);
      ASSERT_TRUE(Succeeds(result));
      EXPECT_EQ(result->history.size(), 3u);
    }
  }
}

TEST(GroupWeights, EqualWeightsCancelThroughTheGroupRatio) {
  // Weights of 2 give a ratio of exactly 1/2 and factors of exactly 1, and double every sketch
  // weight exactly: the fit is the unweighted one, bit for bit. Other weights change it.
  const DMatrix plain = grouped_rows(std::nullopt);
  const DMatrix doubled = grouped_rows(std::vector<float>(4, 2.0f));
  const DMatrix uneven = grouped_rows(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  for (const RankObjective& objective : kRankingObjectives) {
    SCOPED_TRACE(std::string(objective.text()));
    for (const Method method : {Method::Hist, Method::Approx, Method::Exact}) {
      SCOPED_TRACE(static_cast<int>(method));
      const TrainingParameters p = weighted_fit(objective, method, 4);
      const auto expected = api::train(p, plain, std::vector<api::EvalSet>{{plain, "train"}});
      const auto same = api::train(p, doubled, std::vector<api::EvalSet>{{doubled, "train"}});
      const auto other = api::train(p, uneven, std::vector<api::EvalSet>{{uneven, "train"}});
      ASSERT_TRUE(Succeeds(expected));
      ASSERT_TRUE(Succeeds(same));
      ASSERT_TRUE(Succeeds(other));
      EXPECT_EQ(float_bits(same->learner.train_predictions),
                float_bits(expected->learner.train_predictions));
      EXPECT_EQ(same->history, expected->history);
      EXPECT_NE(float_bits(other->learner.train_predictions),
                float_bits(expected->learner.train_predictions));
    }
  }
}

TEST(GroupWeights, TheTrainingCallHandsThemToTheGroupFactor) {
  // Weights (4, 0, 0, 0): ratio 4 / 4, so group 0's pairs are scaled by 4 and the others by 0.
  // The first tree's root then holds 4 times group 0's unweighted hessian sum.
  const DMatrix plain = grouped_rows(std::nullopt);
  const DMatrix weighted = grouped_rows(std::vector<float>{4.0f, 0.0f, 0.0f, 0.0f});
  const TrainingParameters p = weighted_fit(RankObjective::RankPairwise{}, Method::Hist, 1);
  const auto result = api::train(p, weighted, {});
  ASSERT_TRUE(Succeeds(result));

  const auto objective = *objective::create(RankObjective::RankPairwise{}, 1.0f);
  std::vector<GradientPair> pairs;
  objective->get_gradient(std::vector<float>(64, 0.5f), plain.info, 0, pairs);
  double group_0 = 0.0;
  for (size_t r = 0; r < 16; ++r) group_0 += pairs[r].hess;
  ASSERT_GT(group_0, 0.0);
  EXPECT_EQ(result->learner.booster.tree()->model().trees.front().stat(0).sum_hess,
            static_cast<float>(4.0 * group_0));
}

TEST(GroupWeights, OtherCountsAreRefused) {
  struct Case {
    const char* name;
    RankObjective objective;
    size_t weights;
    const char* expected;  // debug form of the error
  };
  const Case cases[] = {
      {"three weights for four groups", RankObjective::RankNdcg{}, 3,
       R"(InvalidParameter { name: "weight", reason: "a ranking fit takes one weight per query group (4), got 3" })"},
      {"group weights outside ranking", RankObjective::SquaredError{}, 4,
       "DataShape { expected: 64, got: 4 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DMatrix m = grouped_rows(std::nullopt);
    m.info.weights = std::vector<float>(c.weights, 1.0f);
    const auto result = api::train(weighted_fit(c.objective, Method::Hist, 1), m, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), c.expected);
  }
  DMatrix m = grouped_rows(std::nullopt);
  EXPECT_EQ(m.set_group_weights(std::vector<float>(3, 1.0f)).error().debug(),
            "DataShape { expected: 4, got: 3 }");
  EXPECT_FALSE(m.info.weights);
}

}  // namespace
}  // namespace kestrum
