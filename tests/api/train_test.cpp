// End-to-end training: every objective family learns under every tree method, the evaluation
// report and history, early stopping (of ranking fits too), continuation and the same model at
// any thread count.
#include "fixtures/train.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/float_bits.h"
#include "kestrum/api.h"
#include "kestrum/predictor/predictor.h"
#include "kestrum/stderr_sink.h"

namespace kestrum {
namespace {

// One objective paired with the label kind it trains on and the metric whose first-listed value
// must move the right way; higher_is_better gives that direction.
struct ObjectiveCase {
  const char* name;
  learning::Objective objective;
  Labels labels;
  const char* metric;
  bool higher_is_better;
};

std::vector<ObjectiveCase> objective_cases() {
  using O = learning::Objective;
  return {
      {"squarederror", O::SquaredError{}, Labels::Regression, "rmse", false},
      {"squaredlogerror", O::SquaredLogError{}, Labels::Positive, "rmsle", false},
      {"logistic regression", O::RegLogistic{}, Labels::Probability, "rmse", false},
      {"pseudohuber", O::PseudoHuberError{1.0f}, Labels::Regression, "mphe", false},
      {"absoluteerror", O::AbsoluteError{}, Labels::Regression, "mae", false},
      {"quantile", O::QuantileError{{0.5f}}, Labels::Regression, "quantile", false},
      {"expectile", O::ExpectileError{{0.5f}}, Labels::Regression, "expectile", false},
      {"gamma", O::Gamma{}, Labels::Positive, "gamma-deviance", false},
      {"tweedie", O::Tweedie{1.5f}, Labels::Positive, "tweedie-nloglik@1.5", false},
      {"poisson", O::Poisson{0.7f}, Labels::Counts, "poisson-nloglik", false},
      {"cox", O::Cox{}, Labels::Positive, "cox-nloglik", false},
      {"binary logistic", O::BinaryLogistic{}, Labels::Binary, "logloss", false},
      {"logitraw", O::LogitRaw{}, Labels::Binary, "auc", true},
      {"hinge", O::Hinge{}, Labels::Binary, "error", false},
      {"softmax", O::Softmax{3}, Labels::ThreeClass, "merror", false},
      {"softprob", O::Softprob{3}, Labels::ThreeClass, "mlogloss", false},
      {"pairwise", O::RankPairwise{}, Labels::Ranking, "ndcg", true},
      {"ndcg", O::RankNdcg{}, Labels::Ranking, "ndcg", true},
  };
}

// Three tree methods times eighteen objectives gives 54 fits of eight rounds each.
TEST(Train, EveryObjectiveLearnsUnderEveryTreeMethod) {
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Approx, TreeMethod::Exact}) {
    for (const auto& c : objective_cases()) {
      // The trace names both the objective and the method, so a failure identifies the exact pair.
      SCOPED_TRACE(testing::Message() << c.name << " / " << to_string(method));
      const DMatrix m = make_problem(c.labels);
      auto p = quiet_params(8);
      tree_of(p).tree_method = method;
      p.booster_parameters.learning.objective = c.objective;
      // The metric is parsed from its text name and replaces the objective's default metric list.
      p.booster_parameters.learning.eval_metric = {*EvalMetric::from_str(c.metric)};
      const std::vector<api::EvalSet> evals{{m, "train"}};
      auto result = api::train(p, m, evals);
      ASSERT_TRUE(fixtures::Succeeds(result));
      // Each boosting round adds one history row, so the 8 rounds of quiet_params(8) give 8 rows.
      ASSERT_EQ(result->history.size(), 8u);
      fixtures::expect_first_metric_improves(*result, c.higher_is_better);
    }
  }
}

TEST(Train, SurvivalAftLearnsFromIntervals) {
  DMatrix m = make_problem(Labels::Positive);
  // The lower bounds are the labels themselves, so every row starts as an exact interval with
  // lower == upper.
  const std::vector<float> lower = m.info.labels;
  std::vector<float> upper = lower;
  // Rows 0, 3, 6, ... get an infinite upper bound, so a third of the rows are right-censored.
  for (size_t i = 0; i < upper.size(); i += 3) upper[i] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(m.set_label_bounds(lower, upper));
  auto p = quiet_params(8);
  p.booster_parameters.learning.objective = learning::Objective::Aft{AftDistribution::Normal, 1.0f};
  const std::vector<api::EvalSet> evals{{m, "train"}};
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  // With no metric given, the history entry is the eval set's name, a hyphen and the AFT default
  // metric name.
  EXPECT_EQ(result->history.front().at(0).first, "train-aft-nloglik");
  // The first metric must be lower after the last round than after the first.
  EXPECT_LT(result->history.back().at(0).second, result->history.front().at(0).second);
}

// Formats with five decimals, the precision of the report lines; for example, 0.123456 becomes
// "0.12346".
std::string fixed5(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.5f", v);
  return buffer;
}

TEST(Train, ReportsEveryPeriodAndTheLastIteration) {
  const DMatrix m = make_problem(Labels::Regression);
  const DMatrix copy = m.clone();
  auto p = quiet_params(12);
  // With Every{5} over 12 rounds, rounds 0, 5 and 10 are reported, plus round 11 because it is the
  // last.
  p.verbose_eval = VerboseEval::Every{5};
  p.booster_parameters.learning.eval_metric = {EvalMetric::Rmse{}, EvalMetric::Mae{}};
  const std::vector<api::EvalSet> evals{{m, "train"}, {copy, "copy"}};
  StderrCapture capture;
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  std::string expected;
  for (const uint32_t i : {0u, 5u, 10u, 11u}) {
    const auto& row = result->history[i];
    // Entries are grouped by eval set in the order passed, each set listing its metrics in
    // eval_metric order: 2 sets times 2 metrics gives 4.
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].first, "train-rmse");
    EXPECT_EQ(row[1].first, "train-mae");
    EXPECT_EQ(row[2].first, "copy-rmse");
    EXPECT_EQ(row[3].first, "copy-mae");
    // A report line is "[i]" followed by tab-separated label:value pairs, for example
    // "[0]\ttrain-rmse:0.51234".
    expected += fmt::format("[{}]", i);
    for (const auto& [label, value] : row) expected += fmt::format("\t{}:{}", label, fixed5(value));
    expected += "\n";
  }
  EXPECT_EQ(capture.text(), expected);
  // The cached training margins and a fresh prediction of a deep copy agree.
  for (const auto& row : result->history) {
    // The copy holds the same data, so its rmse (column 2) and mae (column 3) must match the
    // training set's columns 0 and 1.
    EXPECT_NEAR(row[0].second, row[2].second, 1e-6);
    EXPECT_NEAR(row[1].second, row[3].second, 1e-6);
  }
}

TEST(Train, EmptyRowsWithoutEvaluationSetsOrMetrics) {
  const DMatrix m = make_problem(Labels::Regression);
  auto p = quiet_params(3);
  p.verbose_eval = VerboseEval::Every{1};
  StderrCapture capture;
  auto none = api::train(p, m, {});
  ASSERT_TRUE(fixtures::Succeeds(none));
  // EvalHistory(3) is three empty rows: a row is recorded for each round even when nothing is
  // evaluated.
  EXPECT_EQ(none->history, EvalHistory(3));
  // With no metric values, no best iteration is recorded.
  EXPECT_FALSE(none->best_iteration.has_value());

  p.booster_parameters.no_default_metric = true;
  const std::vector<api::EvalSet> evals{{m, "train"}};
  auto no_metric = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(no_metric));
  EXPECT_EQ(no_metric->history, EvalHistory(3));
  // The capture covers both fits; with every row empty, Every{1} prints nothing.
  EXPECT_EQ(capture.text(), "");
}

TEST(Train, DefaultMetricLabelsEveryRow) {
  const DMatrix m = make_problem(Labels::Binary);
  auto p = quiet_params(2);
  p.booster_parameters.learning.objective = learning::Objective::BinaryLogistic{};
  const std::vector<api::EvalSet> evals{{m, "a"}, {m, "b"}};
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  for (const auto& row : result->history) {
    // The binary logistic default metric is logloss, and the same matrix watched under two names
    // gives one entry per name.
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].first, "a-logloss");
    EXPECT_EQ(row[1].first, "b-logloss");
  }
}

TEST(Train, EarlyStoppingStopsAtTheRightIteration) {
  // Constant labels: the estimated base score is exact, so no iteration ever improves.
  DMatrix m = make_problem(Labels::Regression);
  // Every label is 2.0, so the estimated base score already fits exactly.
  ASSERT_TRUE(m.set_labels(std::vector<float>(m.num_row(), 2.0f)));
  auto p = quiet_params(10);
  p.early_stopping_rounds = 2;
  const std::vector<api::EvalSet> evals{{m, "train"}};
  auto result = api::train(p, m, evals);
  ASSERT_TRUE(fixtures::Succeeds(result));
  // Round 0 is best, rounds 1 and 2 fail to improve on it, and two non-improving rounds stop the
  // fit after three rows.
  EXPECT_EQ(result->history.size(), 3u);
  EXPECT_EQ(result->best_iteration, 0u);
  EXPECT_EQ(result->best_score, result->history[0][0].second);
  // All three trees are kept; the model is not cut back to the best iteration.
  EXPECT_EQ(result->learner.booster.num_trees(), 3u);

  // A loss that keeps falling runs every round; the best is the last one.
  const DMatrix learnable = make_problem(Labels::Regression);
  const std::vector<api::EvalSet> learn_evals{{learnable, "train"}};
  // early_stopping_rounds is still 2, but it never triggers because every round improves.
  p.num_boost_round = 6;
  auto full = api::train(p, learnable, learn_evals);
  ASSERT_TRUE(fixtures::Succeeds(full));
  EXPECT_EQ(full->history.size(), 6u);
  EXPECT_EQ(full->best_iteration, 5u);
  EXPECT_EQ(full->best_score, full->history[5][0].second);
}

std::vector<float> margins(const TrainResult& result, const DMatrix& m) {
  // Reads the tree model, so it applies only to tree boosters; it predicts raw margins over all
  // trees, from index 0 to the tree count, on top of the learner's base margins.
  const auto* tree = result.learner.booster.tree();
  return predictor::predict_margin(tree->model(), m, result.learner.base_margins, 0,
                                   tree->model().trees.size());
}

TEST(Train, ContinuationExtendsTheModel) {
  const DMatrix m = make_problem(Labels::Regression);
  auto p = quiet_params(3);
  auto first = api::train(p, m, {});
  ASSERT_TRUE(fixtures::Succeeds(first));
  p.num_boost_round = 2;
  // The earlier result is passed by pointer as the model to extend: 3 trees plus 2 gives 5.
  auto continued = api::train_from(p, m, {}, &*first);
  ASSERT_TRUE(fixtures::Succeeds(continued));
  EXPECT_EQ(continued->learner.booster.num_trees(), 5u);
  // The continued fit inherits the base score rather than estimating it again.
  EXPECT_EQ(continued->learner.base_score, first->learner.base_score);

  p.num_boost_round = 5;
  auto straight = api::train(p, m, {});
  ASSERT_TRUE(fixtures::Succeeds(straight));
  // Three rounds followed by two must equal five straight rounds bit for bit, in both fresh
  // predictions and the cached training predictions.
  EXPECT_EQ(float_bits(margins(*continued, m)), float_bits(margins(*straight, m)));
  EXPECT_EQ(float_bits(continued->learner.train_predictions),
            float_bits(straight->learner.train_predictions));
}

TEST(Train, ContinuationRefusesDropoutModels) {
  const DMatrix m = make_problem(Labels::Regression);
  auto dart = quiet_params(2);
  dart.booster_parameters.booster = BoosterKind::Dart{};
  auto earlier = api::train(dart, m, {});
  ASSERT_TRUE(fixtures::Succeeds(earlier));
  EXPECT_TRUE(fixtures::FailsWith(
      api::train_from(quiet_params(2), m, {}, &*earlier), "booster",
      "continuing from a `dart` model is not supported: dropout rescales every existing tree, "
      "so the weights a continued fit would inherit are not the ones it would have produced"));
  // A dart fit may continue a gbtree model.
  auto tree_model = api::train(quiet_params(2), m, {});
  ASSERT_TRUE(fixtures::Succeeds(tree_model));
  auto dart_from_tree = api::train_from(dart, m, {}, &*tree_model);
  ASSERT_TRUE(fixtures::Succeeds(dart_from_tree));
  // 2 gbtree trees plus 2 dart trees.
  EXPECT_EQ(dart_from_tree->learner.booster.num_trees(), 4u);
}

// A model with more output groups than the continuing objective: trees of the extra groups add
// nothing, so they neither write past the one-column cache nor into other rows' outputs (which
// would also make the margins depend on the thread count).
TEST(Train, ContinuationWithFewerGroupsIgnoresTheExtraGroups) {
  const DMatrix m = make_problem(Labels::ThreeClass);
  auto multi = quiet_params(2);
  // Softprob with 3 classes grows one tree per class per round: 2 rounds give 6 trees.
  multi.booster_parameters.learning.objective = learning::Objective::Softprob{3};
  auto earlier = api::train(multi, m, {});
  ASSERT_TRUE(fixtures::Succeeds(earlier));
  std::vector<std::vector<uint32_t>> caches;
  for (const uint32_t threads : {1u, 8u}) {
    auto p = quiet_params(2);
    p.booster_parameters.nthread = threads;
    auto continued = api::train_from(p, m, {}, &*earlier);
    ASSERT_TRUE(fixtures::Succeeds(continued));
    // 6 earlier trees plus 2 new ones; the cache still holds one value per row, not three.
    EXPECT_EQ(continued->learner.booster.num_trees(), 8u);
    EXPECT_EQ(continued->learner.train_predictions.size(), m.num_row());
    caches.push_back(float_bits(continued->learner.train_predictions));
  }
  // The caches from 1 and 8 threads must be identical bit for bit.
  EXPECT_EQ(caches[0], caches[1]);
}

TEST(Train, SameModelAtAnyThreadCount) {
  const DMatrix m = make_problem(Labels::Regression, 9000, 6, 5, 0.2);
  for (const TreeMethod method : {TreeMethod::Hist, TreeMethod::Approx, TreeMethod::Exact}) {
    SCOPED_TRACE(to_string(method));
    std::vector<uint32_t> reference;
    for (const uint32_t threads : {1u, 2u, 8u}) {
      auto p = quiet_params(4);
      p.booster_parameters.nthread = threads;
      // A fixed seed makes row and column sampling identical, so any difference can only come from
      // the thread count.
      p.booster_parameters.seed = 11;
      auto& tree = tree_of(p);
      tree.tree_method = method;
      tree.colsample_bytree = 0.8f;
      // Exact fits here are sampled only per tree and per row.
      if (method != TreeMethod::Exact) tree.colsample_bynode = 0.7f;
      tree.subsample = 0.6f;
      auto result = api::train(p, m, {});
      ASSERT_TRUE(fixtures::Succeeds(result));
      const auto got = float_bits(result->learner.train_predictions);
      // The 1-thread result becomes the reference that 2 and 8 threads must match.
      if (reference.empty()) {
        reference = got;
      } else {
        EXPECT_EQ(got, reference) << threads << " threads";
      }
    }
  }
}

// Ranking fits watched on held-out query groups and stopped early on ndcg@10: the gradient's
// groups spread over workers, the position-bias sums and the metric's per-group sums must give
// the same history, best iteration and model at any thread count.
TEST(Train, RankingEarlyStoppingIsTheSameAtAnyThreadCount) {
  const DMatrix train = make_problem(Labels::Ranking, 3000, 6, 5, 0.1);
  // The validation set is built from separate parameters, so its query groups are held out from
  // training.
  const DMatrix valid = make_problem(Labels::Ranking, 1200, 6, 9, 0.1);
  RankingParameters debiased;
  debiased.lambdarank_pairing = LambdarankPairing::TopK;
  debiased.lambdarank_debias = true;
  debiased.lambdarank_normalize = true;
  debiased.lambdarank_exp_gain = true;
  RankingParameters sampled;
  sampled.lambdarank_pairing = LambdarankPairing::Sampled;
  // Sampled pairing with 4 pairs drawn per document.
  sampled.lambdarank_num_pair_per_sample = 4;
  using O = learning::Objective;
  const std::vector<std::pair<const char*, O>> objectives = {
      {"ndcg, debiased", O::RankNdcg{debiased}},
      {"map, sampled pairs", O::RankMap{sampled}},
  };
  for (const auto& [name, objective] : objectives) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> reference_history;
    std::vector<uint32_t> reference_margins;
    uint32_t reference_best = 0;
    for (const uint32_t threads : {1u, 2u, 8u}) {
      // 80 rounds is a cap; the fit is expected to stop well before it.
      auto p = quiet_params(80);
      p.early_stopping_rounds = 4;
      p.booster_parameters.nthread = threads;
      p.booster_parameters.learning.objective = objective;
      p.booster_parameters.learning.eval_metric = {*EvalMetric::from_str("ndcg@10")};
      tree_of(p).eta = 0.5f;
      const std::vector<api::EvalSet> evals{{train, "train"}, {valid, "valid"}};
      auto result = api::train(p, train, evals);
      ASSERT_TRUE(fixtures::Succeeds(result));
      ASSERT_TRUE(result->best_iteration.has_value());
      // The watched entry peaked early, so the loop stopped before its last round.
      ASSERT_LT(result->history.size(), 80u);
      // The fit stops after the best round plus four non-improving ones: best 10 gives rows 0..14,
      // that is 15.
      EXPECT_EQ(*result->best_iteration + 5, result->history.size());
      if (reference_history.empty()) {
        // history_bits turns the history into integers, so later thread counts must match it
        // exactly, not within a tolerance.
        reference_history = history_bits(result->history);
        reference_margins = float_bits(result->learner.train_predictions);
        reference_best = *result->best_iteration;
        continue;
      }
      EXPECT_EQ(history_bits(result->history), reference_history) << threads << " threads";
      EXPECT_EQ(float_bits(result->learner.train_predictions), reference_margins) << threads;
      EXPECT_EQ(*result->best_iteration, reference_best) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Quiet parameters with the linear booster in place of trees.
TrainingParameters linear_params(uint32_t rounds) {
  auto p = quiet_params(rounds);
  p.booster_parameters.booster = BoosterKind::GbLinear{};
  return p;
}

TEST(TrainLinear, LearnsAndContinues) {
  const DMatrix m = make_problem(Labels::Regression);
  const std::vector<api::EvalSet> evals{{m, "train"}};
  auto first = api::train(linear_params(4), m, evals);
  ASSERT_TRUE(fixtures::Succeeds(first));
  EXPECT_LT(first->history.back()[0].second, first->history.front()[0].second);
  // For the linear booster, iterations() counts completed rounds.
  EXPECT_EQ(first->learner.booster.iterations(), 4u);

  auto continued = api::train_from(linear_params(2), m, evals, &*first);
  ASSERT_TRUE(fixtures::Succeeds(continued));
  // 4 rounds plus 2 gives 6.
  EXPECT_EQ(continued->learner.booster.iterations(), 6u);
  // The continued fit starts from the trained weights, so its first loss is already below the
  // earlier fit's last.
  EXPECT_LT(continued->history.front()[0].second, first->history.back()[0].second);
}

TEST(TrainLinear, RefusesOtherKindsAndCategories) {
  const DMatrix m = make_problem(Labels::Regression);
  auto linear = api::train(linear_params(1), m, {});
  auto tree = api::train(quiet_params(1), m, {});
  ASSERT_TRUE(fixtures::Succeeds(linear));
  ASSERT_TRUE(fixtures::Succeeds(tree));
  // A gblinear fit cannot continue a gbtree model, nor, below, a dart fit a gblinear one; both are
  // refused under "booster".
  EXPECT_TRUE(fixtures::FailsWith(api::train_from(linear_params(1), m, {}, &*tree), "booster",
                                  "cannot continue a `gblinear` fit from a `gbtree` model"));
  auto dart = quiet_params(1);
  dart.booster_parameters.booster = BoosterKind::Dart{};
  EXPECT_TRUE(fixtures::FailsWith(api::train_from(dart, m, {}, &*linear), "booster",
                                  "cannot continue a `dart` fit from a `gblinear` model"));

  DMatrix categorical = m.clone();
  std::vector<FeatureType> types(categorical.num_col(), FeatureType::Numerical);
  // A single categorical column, index 2, is enough for the linear booster to refuse.
  types[2] = FeatureType::Categorical;
  ASSERT_TRUE(categorical.set_feature_types(types));
  EXPECT_TRUE(fixtures::FailsWith(api::train(linear_params(2), categorical, {}), "feature_types",
                                  "the `gblinear` booster has no categorical splits; mark every "
                                  "column numerical, or one-hot encode the categories yourself"));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(TrainBaseScore, GivenEstimatedOrHalf) {
  const DMatrix three = make_problem(Labels::ThreeClass);
  auto p = quiet_params(1);
  p.booster_parameters.learning.objective = learning::Objective::Softprob{3};
  // A given base score is copied to each of the three outputs.
  p.booster_parameters.learning.base_score = 0.7f;
  auto given = api::train(p, three, {});
  ASSERT_TRUE(fixtures::Succeeds(given));
  EXPECT_EQ(given->learner.base_score, (std::vector<float>{0.7f, 0.7f, 0.7f}));

  const DMatrix m = make_problem(Labels::Regression);
  auto fixed = quiet_params(1);
  // With estimation off and no base score given, 0.5 is used.
  fixed.booster_parameters.estimate_base_score = false;
  auto half = api::train(fixed, m, {});
  ASSERT_TRUE(fixtures::Succeeds(half));
  EXPECT_EQ(half->learner.base_score, std::vector<float>{0.5f});

  auto estimated = api::train(quiet_params(1), m, {});
  ASSERT_TRUE(fixtures::Succeeds(estimated));
  double mean = 0.0;
  for (const float y : m.info.labels) mean += y;
  // The mean of the labels is computed in double; the estimate must be within 1e-4 of it.
  mean /= static_cast<double>(m.num_row());
  EXPECT_NEAR(estimated->learner.base_score.at(0), mean, 1e-4);
}

TEST(TrainBaseScore, OutOfRangeBaseScoreFailsTheFirstIteration) {
  const DMatrix m = make_problem(Labels::Binary);
  auto p = quiet_params(2);
  p.booster_parameters.learning.objective = learning::Objective::BinaryLogistic{};
  // 1.5 is outside the 0..1 range of a probability; the fit is refused as an InvalidParameter
  // error.
  p.booster_parameters.learning.base_score = 1.5f;
  auto result = api::train(p, m, {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().get_if<errors::InvalidParameter>(), nullptr) << result.error().debug();
}

}  // namespace
}  // namespace kestrum
