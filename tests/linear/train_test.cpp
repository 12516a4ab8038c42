// The linear booster through the training entry points: every objective family learns under
// both updaters, the report, early stopping once the weights settle, continuation that
// reproduces an uninterrupted fit, and shotgun against cyclic coordinate descent.
#include "fixtures/train.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "kestrum/api.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/stderr_sink.h"
#include "linear_fixture.h"

namespace kestrum {
namespace {

// Starts from the fixture's quiet parameters for the given round count and swaps only the booster
// kind for GbLinear with the given linear settings, so every other parameter keeps the fixture's
// value.
TrainingParameters linear_params(uint32_t rounds, const LinearBoosterParameters& linear = {}) {
  TrainingParameters p = fixtures::quiet_params(rounds);
  p.booster_parameters.booster = BoosterKind::GbLinear{linear};
  return p;
}

// Dereferences the learner's linear booster unchecked, so it only applies to results trained with
// linear_params, whose booster kind is GbLinear.
const GBLinear& linear_of(const TrainResult& result) { return *result.learner.booster.linear(); }

TEST(TrainLinear, EveryObjectiveFamilyLearnsUnderBothUpdaters) {
  using O = learning::Objective;
  // One objective family: the labels the problem is built with, the metric watched in the history,
  // which direction of that metric counts as better, and the output groups the booster must end
  // with.
  struct Case {
    const char* name;
    learning::Objective objective;
    Labels labels;
    const char* metric;
    bool higher_is_better;
    // Three for softprob with three classes, one for every other family here.
    size_t groups;
  };
  const Case kCases[] = {
      {"squarederror", O::SquaredError{}, Labels::Regression, "rmse", false, 1},
      {"poisson", O::Poisson{0.7f}, Labels::Counts, "poisson-nloglik", false, 1},
      {"binary logistic", O::BinaryLogistic{}, Labels::Binary, "logloss", false, 1},
      {"softprob", O::Softprob{3}, Labels::ThreeClass, "mlogloss", false, 3},
      {"pairwise", O::RankPairwise{}, Labels::Ranking, "ndcg", true, 1},
  };
  for (const Case& c : kCases) {
    // Each family is trained once per updater, and each run must record ten history entries and
    // ten booster rounds, and improve its first metric.
    for (const LinearUpdater updater : {LinearUpdater::CoordDescent, LinearUpdater::Shotgun}) {
      SCOPED_TRACE(testing::Message() << c.name << " / " << to_string(updater));
      const DMatrix m = fixtures::make_problem(c.labels);
      LinearBoosterParameters linear;
      linear.updater = updater;
      auto p = linear_params(10, linear);
      p.booster_parameters.learning.objective = c.objective;
      p.booster_parameters.learning.eval_metric = {*EvalMetric::from_str(c.metric)};
      const std::vector<api::EvalSet> evals{{m, "train"}};
      auto result = api::train(p, m, evals);
      ASSERT_TRUE(fixtures::Succeeds(result));
      ASSERT_EQ(result->history.size(), 10u);
      fixtures::expect_first_metric_improves(*result, c.higher_is_better);
      EXPECT_EQ(linear_of(*result).num_output_group(), c.groups);
      EXPECT_EQ(linear_of(*result).rounds(), 10u);
    }
  }
}

TEST(TrainLinear, ReportsEveryPeriodAndTheLastIteration) {
  const DMatrix m = fixtures::make_problem(Labels::Regression);
  auto p = linear_params(5);
  p.verbose_eval = VerboseEval::Every{2};
  const std::vector<api::EvalSet> evals{{m, "train"}};
  StderrCapture capture;
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  std::string expected;
  // With a period of 2 over five rounds, iterations 0, 2 and 4 print; 4 is both a period multiple
  // and the last iteration, so it appears once and the expected text has exactly three lines.
  for (const int i : {0, 2, 4}) {
    // Each line is rebuilt from the recorded history value with five decimals, so the check covers
    // the format, not a fixed number.
    expected += fmt::format("[{}]\ttrain-rmse:{:.5f}\n", i, result->history[i].at(0).second);
  }
  EXPECT_EQ(capture.text(), expected);
}

TEST(TrainLinear, EarlyStoppingOnceTheWeightsSettle) {
  // The first iteration moves no weight by more than the tolerance, so every later one leaves
  // the model and the watched value as they are; two rounds without improvement stop the loop.
  DMatrix m = fixtures::make_problem(Labels::Regression);
  std::vector<float> small = m.info.labels;
  for (float& y : small) y *= 0.01f;
  ASSERT_TRUE(m.set_labels(small));
  LinearBoosterParameters linear;
  linear.tolerance = 0.5f;
  auto p = linear_params(10, linear);
  // With estimation off and a base score of 0, training starts from zero margins whatever the
  // scaled labels are.
  p.booster_parameters.estimate_base_score = false;
  p.booster_parameters.learning.base_score = 0.0f;
  p.early_stopping_rounds = 2;
  const std::vector<api::EvalSet> evals{{m, "train"}};
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  // Traced: iteration 0 is best, and iterations 1 and 2 fail to improve on it, which reaches the
  // two-round limit, so three entries and three booster rounds remain.
  EXPECT_EQ(result->best_iteration, 0u);
  ASSERT_EQ(result->history.size(), 3u);
  EXPECT_EQ(result->best_score, result->history[0].at(0).second);
  // Because the weights did not move, the third entry is identical to the first, not merely no
  // better.
  EXPECT_EQ(result->history[2], result->history[0]);
  EXPECT_EQ(linear_of(*result).rounds(), 3u);
  EXPECT_TRUE(linear_of(*result).converged());
}

TEST(TrainLinear, ContinuationReproducesAnUninterruptedFit) {
  // Reseeding counts the rounds taken over, so a continued random selector draws the features
  // the uninterrupted fit drew; margins are recomputed once, hence near rather than equal.
  const DMatrix m = fixtures::make_problem(Labels::Regression, 256, 5, 3, 0.2);
  LinearBoosterParameters linear;
  linear.feature_selector = FeatureSelector::Random;
  linear.updater = LinearUpdater::CoordDescent;
  // Seed 12 and reseeding are the same for all three runs, so the six-round fit and the
  // two-plus-four split differ only in where training is cut.
  auto params_for = [&](uint32_t rounds) {
    auto p = linear_params(rounds, linear);
    p.booster_parameters.reseed_each_iteration = true;
    p.booster_parameters.seed = 12;
    return p;
  };
  auto whole = api::train(params_for(6), m, {});
  auto first = api::train(params_for(2), m, {});
  ASSERT_TRUE(fixtures::Succeeds(whole));
  ASSERT_TRUE(fixtures::Succeeds(first));
  // Continuing from the two-round result with four more rounds gives six rounds in total, which
  // the next check confirms.
  auto rest = api::train_from(params_for(4), m, {}, &*first);
  ASSERT_TRUE(fixtures::Succeeds(rest));
  EXPECT_EQ(linear_of(*rest).rounds(), 6u);
  const auto expected = linear_of(*whole).weights();
  const auto got = linear_of(*rest).weights();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
}

TEST(TrainLinear, ShotgunAndCyclicCoordinateDescentAgreeOnOnePage) {
  for (const Labels labels : {Labels::Regression, Labels::Binary}) {
    const DMatrix m = fixtures::make_problem(labels, 300, 6, 5, 0.25);
    // Both fits share the problem, the objective and every linear setting except the updater.
    auto fit = [&](LinearUpdater updater) {
      LinearBoosterParameters linear;
      linear.updater = updater;
      linear.lambda = 0.01f;
      linear.alpha = 0.001f;
      auto p = linear_params(6, linear);
      if (labels == Labels::Binary) {
        p.booster_parameters.learning.objective = learning::Objective::BinaryLogistic{};
      }
      auto result = api::train(p, m, {});
      EXPECT_TRUE(fixtures::Succeeds(result));
      // Compared through float_bits, so the two updaters must produce bit-identical weights, not
      // just close ones.
      return float_bits(linear_of(*result).weights());
    };
    EXPECT_EQ(fit(LinearUpdater::Shotgun), fit(LinearUpdater::CoordDescent));
  }
}

}  // namespace
}  // namespace kestrum
