// Cox gradients (ordering, ties, censoring), AFT gradients for each distribution and censoring
// class including the degenerate replacements, transforms, base scores and data checks.
#include "kestrum/objective/survival.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

// Rows are taken in time order, and each event adds 1/S to a running A and 1/S² to a running B,
// where S sums exp(margin) over rows still at risk. A row's pair is w(e·A − event, e·A − e²·B),
// with e = exp(margin). For times 1, 2, 3 at margin 0, S is 3, 2, 1, so the last row gets 11/6 − 1
// = 5/6 and 11/6 − 49/36 = 17/36.
TEST(CoxRegression, BreslowGradients) {
  struct Case {
    const char* name;
    std::vector<float> margins;
    MetaInfo info;
    std::vector<GradientPair> want;
  };
  // Tied rows share one S but A still grows row by row: for {2, 2}, S = 2 for both, so the first
  // row has 1/2 − 1 = −0.5 and the second 1 − 1 = 0. A negative label is censored: it counts in S
  // but adds no 1/S and no −1. In the last case S = 2 + 1 = 3, then 1, so weights scale the pairs,
  // not S.
  const Case cases[] = {
      {"three events",
       {0.0f, 0.0f, 0.0f},
       make_info({1.0f, 2.0f, 3.0f}),
       {{-2.0f / 3, 2.0f / 9}, {-1.0f / 6, 17.0f / 36}, {5.0f / 6, 17.0f / 36}}},
      {"pairs land at the rows' own positions",
       {0.0f, 0.0f, 0.0f},
       make_info({3.0f, 1.0f, 2.0f}),
       {{5.0f / 6, 17.0f / 36}, {-2.0f / 3, 2.0f / 9}, {-1.0f / 6, 17.0f / 36}}},
      {"tied events share the risk set",
       {0.0f, 0.0f},
       make_info({2.0f, 2.0f}),
       {{-0.5f, 0.25f}, {0.0f, 0.5f}}},
      // The tie block at time 1 leaves the risk set whole before time 2.
      {"tie block then a later time",
       {0.0f, 0.0f, 0.0f},
       make_info({1.0f, 1.0f, 2.0f}),
       {{-2.0f / 3, 2.0f / 9}, {-1.0f / 3, 4.0f / 9}, {2.0f / 3, 4.0f / 9}}},
      {"a censored row adds no event term",
       {0.0f, 0.0f, 0.0f},
       make_info({1.0f, -2.0f, 3.0f}),
       {{-2.0f / 3, 2.0f / 9}, {1.0f / 3, 2.0f / 9}, {1.0f / 3, 2.0f / 9}}},
      {"all censored", {0.0f, 0.0f}, make_info({-1.0f, -2.0f}), {{0.0f, 0.0f}, {0.0f, 0.0f}}},
      // exp(margins) = 2, 1: S = 3 then 1.
      {"margins and weights",
       {std::log(2.0f), 0.0f},
       make_info({1.0f, 2.0f}, 1, std::vector{2.0f, 3.0f}),
       {{-2.0f / 3, 4.0f / 9}, {1.0f, 2.0f / 3}}},
  };
  auto objective = make_cox_regression();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pairs_near(gradients(*objective, c.margins, c.info), c.want, 1e-6);
  }
  // No rows give no pairs.
  EXPECT_TRUE(gradients(*objective, {}, make_info({})).empty());
}

// Cox gives one output group even with two label columns. Its base score for these labels is 1,
// which prob_to_margin maps to margin ln 1 = 0.
TEST(CoxRegression, HazardRatiosAndLogBaseScores) {
  auto objective = make_cox_regression();
  EXPECT_EQ(objective->name(), "survival:cox");
  EXPECT_EQ(objective->default_metric(), "cox-nloglik");
  MetaInfo two_targets = make_info({1.0f, 2.0f});
  two_targets.num_target = 2;
  two_targets.num_row = 1;
  EXPECT_EQ(objective->num_output_group(two_targets), 1u);
  EXPECT_EQ(objective->init_estimation(make_info({1.0f, 2.0f})), (std::vector{1.0f}));

  // Both transforms turn margins into hazard ratios with exp: e^0 = 1, e^1 ≈ 2.718, e^−1 ≈ 0.368.
  for (const bool eval : {false, true}) {
    SCOPED_TRACE(eval);
    std::vector<float> predictions{0.0f, 1.0f, -1.0f};
    eval ? objective->eval_transform(predictions) : objective->pred_transform(predictions);
    ASSERT_EQ(predictions.size(), 3u);
    EXPECT_FLOAT_EQ(predictions[0], 1.0f);
    EXPECT_FLOAT_EQ(predictions[1], 2.7182817f);
    EXPECT_FLOAT_EQ(predictions[2], 0.36787945f);
  }
}

// prob_to_margin takes the log of each score in place and stops at the first non-positive one. The
// status is compared as text through invalid_parameter, with "<success>" for a call that passes.
// In {1, 0, e} the 1 has already become 0, while 0 and e are left as they were.
TEST(SurvivalObjectives, BaseScoresMustBePositive) {
  struct Case {
    const char* name;
    bool aft;
    std::vector<float> scores;
    std::string want;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"cox converts", false, {1.0f, 2.7182817f}, "<success>", {0.0f, 1.0f}},
      {"cox stops at zero",
       false,
       {1.0f, 0.0f, 2.7182817f},
       "base_score: `base_score` must be greater than 0 for `survival:cox`, got 0",
       {0.0f, 0.0f, 2.7182817f}},
      {"aft stops at a negative",
       true,
       {-0.5f},
       "base_score: `base_score` must be greater than 0 for `survival:aft`, got -0.5",
       {-0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objective =
        c.aft ? make_aft_survival(1.0f, AftDistribution::Normal) : make_cox_regression();
    std::vector<float> scores = c.scores;
    EXPECT_EQ(invalid_parameter(objective->prob_to_margin(scores)), c.want);
    for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], c.after[i], 1e-6);
  }
  auto cox = make_cox_regression();
  // A NaN score is not rejected and stays NaN after the call.
  std::vector<float> nan_score{kNaN};
  EXPECT_TRUE(cox->prob_to_margin(nan_score));
  EXPECT_TRUE(std::isnan(nan_score[0]));
}

// One AFT row: the censoring bounds on its time, its margin, its weight and the pair it must
// produce.
struct AftCase {
  const char* name;
  AftDistribution distribution;
  float scale;
  float lower;
  float upper;
  float margin;
  float weight;
  GradientPair want;
};

// Expected values from the closed forms: an exact normal time gives (−z/s, 1/s²), an exact
// logistic one (−tanh(z/2)/s, ...), an exact extreme one ((1 − e^z)/s, e^z/s²).
const AftCase kAftCases[] = {
    {"normal exact at the mode",
     AftDistribution::Normal,
     1.0f,
     1.0f,
     1.0f,
     0.0f,
     1.0f,
     {0.0f, 1.0f}},
    {"normal exact, scaled and weighted",
     AftDistribution::Normal,
     2.0f,
     1.0f,
     1.0f,
     -2.0f,
     3.0f,
     {-1.5f, 0.75f}},
    {"normal exact, gradient clamped",
     AftDistribution::Normal,
     1.0f,
     1.0f,
     1.0f,
     -20.0f,
     1.0f,
     {-15.0f, 1.0f}},
    {"normal exact, hessian clamped",
     AftDistribution::Normal,
     0.1f,
     1.0f,
     1.0f,
     0.0f,
     1.0f,
     {0.0f, 15.0f}},
    {"normal exact, density underflows above",
     AftDistribution::Normal,
     1.0f,
     1.0f,
     1.0f,
     -100.0f,
     1.0f,
     {-15.0f, 1.0f}},
    {"normal exact, density underflows below",
     AftDistribution::Normal,
     2.0f,
     1.0f,
     1.0f,
     200.0f,
     1.0f,
     {15.0f, 0.25f}},
    {"logistic exact at the mode",
     AftDistribution::Logistic,
     1.0f,
     1.0f,
     1.0f,
     0.0f,
     1.0f,
     {0.0f, 0.5f}},
    {"logistic exact at ln 3",
     AftDistribution::Logistic,
     1.0f,
     3.0f,
     3.0f,
     0.0f,
     1.0f,
     {-0.5f, 0.375f}},
    {"extreme exact at the mode",
     AftDistribution::Extreme,
     1.0f,
     1.0f,
     1.0f,
     0.0f,
     1.0f,
     {0.0f, 1.0f}},
    {"extreme exact at ln 2",
     AftDistribution::Extreme,
     1.0f,
     2.0f,
     2.0f,
     0.0f,
     1.0f,
     {-1.0f, 2.0f}},
    // f(±1) = 0.24197072, F(1) − F(−1) = 0.68268949: N = 0 and hess = 2 f(1) / dF.
    {"normal interval",
     AftDistribution::Normal,
     1.0f,
     0.36787945f,
     2.7182817f,
     0.0f,
     1.0f,
     {0.0f, 0.70887357f}},
    // dF = 0.5, N = ∓f(0) = ∓0.39894228, hess = N² / dF².
    {"normal right-censored",
     AftDistribution::Normal,
     1.0f,
     1.0f,
     kInf,
     0.0f,
     1.0f,
     {-0.79788456f, 0.63661977f}},
    {"normal left-censored",
     AftDistribution::Normal,
     1.0f,
     0.0f,
     1.0f,
     0.0f,
     1.0f,
     {0.79788456f, 0.63661977f}},
    {"lower 0 and upper infinite",
     AftDistribution::Normal,
     1.0f,
     0.0f,
     kInf,
     0.3f,
     1.0f,
     {0.0f, 1e-16f}},
    // z_l = 40: F_l is exactly 1, so dF and N vanish.
    {"normal right-censored far above",
     AftDistribution::Normal,
     2.0f,
     1.0f,
     kInf,
     -80.0f,
     1.0f,
     {-15.0f, 0.25f}},
    {"logistic right-censored far above",
     AftDistribution::Logistic,
     2.0f,
     1.0f,
     kInf,
     -1000.0f,
     1.0f,
     {-0.5f, 1e-16f}},
    {"extreme right-censored far above",
     AftDistribution::Extreme,
     1.0f,
     1.0f,
     kInf,
     -1000.0f,
     1.0f,
     {-15.0f, 15.0f}},
    {"extreme left-censored far below",
     AftDistribution::Extreme,
     0.5f,
     0.0f,
     1.0f,
     1000.0f,
     1.0f,
     {2.0f, 1e-16f}},
    {"logistic interval far below",
     AftDistribution::Logistic,
     0.5f,
     1.0f,
     2.0f,
     1000.0f,
     1.0f,
     {2.0f, 1e-16f}},
    // F(ln 3) − F(0) = 0.25, N = 3/16 − 1/4, f'_u − f'_l = −3/32: grad −0.25, hess 0.4375.
    {"logistic interval", AftDistribution::Logistic, 1.0f, 1.0f, 3.0f, 0.0f, 2.0f, {-0.5f, 0.875f}},
};

TEST(AftSurvival, GradientsPerDistributionAndCensoring) {
  for (const auto& c : kAftCases) {
    SCOPED_TRACE(c.name);
    auto objective = make_aft_survival(c.scale, c.distribution);
    const MetaInfo info = make_bounds({c.lower}, {c.upper}, std::vector{c.weight});
    expect_pairs_near(gradients(*objective, {c.margin}, info), {c.want}, 2e-6);
  }
}

// Without label bounds the labels are read as exact times: time e at margin 0 gives z = 1 and the
// normal pair (−1, 1).
TEST(AftSurvival, LabelsStandInForMissingBounds) {
  auto objective = make_aft_survival(1.0f, AftDistribution::Normal);
  // Exact times 1 and e at margin 0: z = 0 and 1.
  expect_pairs_near(gradients(*objective, {0.0f, 0.0f}, make_info({1.0f, 2.7182817f})),
                    {{0.0f, 1.0f}, {-1.0f, 1.0f}}, 1e-6);
}

// For AFT, eval_transform leaves margins alone while pred_transform maps them to times with exp.
TEST(AftSurvival, TransformsAndMetricNames) {
  auto objective = make_aft_survival(1.0f, AftDistribution::Normal);
  EXPECT_EQ(objective->name(), "survival:aft");
  EXPECT_EQ(objective->default_metric(), "aft-nloglik");
  EXPECT_FALSE(objective->has_constant_hessian());
  std::vector<float> margins{0.0f, 1.0f};
  objective->eval_transform(margins);
  EXPECT_EQ(margins, (std::vector{0.0f, 1.0f}));
  objective->pred_transform(margins);
  EXPECT_FLOAT_EQ(margins[0], 1.0f);
  EXPECT_FLOAT_EQ(margins[1], 2.7182817f);
}

// The metric made from the objective must use its scale and distribution. For one exact time 1 at
// margin 0, z = 0, so the loss is −ln f(0) + ln s. f(0) is 1/√(2π) for the normal, 1/4 for the
// logistic and e^−1 for the extreme value, giving ln √(2π) + ln 2, ln 4 and 1.
TEST(AftSurvival, MetricTakesTheObjectivesScaleAndDistribution) {
  // One exact time 1 at margin 0: −ln(f(0) / s).
  const MetaInfo info = make_bounds({1.0f}, {1.0f});
  const std::vector<float> margins{0.0f};
  struct Case {
    const char* name;
    float scale;
    AftDistribution distribution;
    double want;
  };
  const Case cases[] = {
      {"normal, scale 2", 2.0f, AftDistribution::Normal, 0.9189385332046728 + std::log(2.0)},
      {"logistic, scale 1", 1.0f, AftDistribution::Logistic, std::log(4.0)},
      {"extreme, scale 1", 1.0f, AftDistribution::Extreme, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objective = make_aft_survival(c.scale, c.distribution);
    // make_metric returns a wrapped pointer, checked before it is dereferenced.
    auto metric = objective->make_metric(EvalMetric::AftNLogLik{});
    ASSERT_TRUE(metric);
    EXPECT_EQ((*metric)->name(), "aft-nloglik");
    EXPECT_NEAR((*metric)->eval(margins, info), c.want, 1e-12);
  }
  auto objective = make_aft_survival(2.0f, AftDistribution::Normal);
  auto other = objective->make_metric(EvalMetric::IntervalRegressionAccuracy{});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->name(), "interval-regression-accuracy");
}

// Each row yields a time: the midpoint of a finite interval, or the lower end when the upper is
// infinite or NaN; a time of 0 is skipped. The base score is the weighted mean, e.g. (1 × 2 + 3 ×
// 4) / 4 = 3.5.
TEST(AftSurvival, BaseScoreIsTheWeightedMeanTime) {
  struct Case {
    const char* name;
    MetaInfo info;
    float want;
  };
  MetaInfo all_zero = make_bounds({0.0f, 0.0f}, {0.0f, 0.0f});
  // Bounds of 0 give no usable time, so labels 2 and 4 supply the fallback mean 3.
  all_zero.labels = {2.0f, 4.0f};
  const Case cases[] = {
      {"midpoint and open interval", make_bounds({1.0f, 2.0f}, {3.0f, kInf}), 2.0f},
      {"weighted", make_bounds({1.0f, 4.0f}, {3.0f, kInf}, std::vector{1.0f, 3.0f}), 3.5f},
      {"non-positive times are skipped", make_bounds({0.0f, 5.0f}, {0.0f, 5.0f}), 5.0f},
      {"NaN upper uses the lower end", make_bounds({4.0f}, {kNaN}), 4.0f},
      {"no positive time falls back to the label mean", all_zero, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objective = make_aft_survival(1.0f, AftDistribution::Logistic);
    EXPECT_EQ(objective->init_estimation(c.info), (std::vector{c.want}));
  }
}

// Both bound vectors must be set, and lower bounds must be non-negative; the message names the
// first negative row, 4, not 5. A NaN lower bound and a negative upper bound both pass.
TEST(AftSurvival, DataChecks) {
  struct Case {
    const char* name;
    MetaInfo info;
    std::string want;
  };
  MetaInfo lower_only = make_info({1.0f});
  lower_only.label_lower_bound = std::vector{1.0f};
  const Case cases[] = {
      {"no bounds", make_info({1.0f}),
       "objective: `survival:aft` needs the censoring interval; set it with "
       "`DMatrix::set_label_bounds`"},
      {"lower bounds only", lower_only,
       "objective: `survival:aft` needs the censoring interval; set it with "
       "`DMatrix::set_label_bounds`"},
      {"negative lower bound",
       make_bounds({0.0f, 1.0f, 2.0f, 3.0f, -1.0f, -2.0f}, {1.0f, 1.0f, 2.0f, 3.0f, 1.0f, 1.0f}),
       "label_lower_bound: `survival:aft` needs non-negative times, row 4 has a negative one"},
      {"NaN and negative upper bounds pass", make_bounds({kNaN, 1.0f}, {1.0f, -3.0f}), "<success>"},
  };
  auto objective = make_aft_survival(1.0f, AftDistribution::Normal);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_parameter(objective->validate_data(c.info)), c.want);
  }
}

}  // namespace
}  // namespace kestrum
