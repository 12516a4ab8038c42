// QuantileRegression and ExpectileRegression: gradients, per-row transforms, base scores and
// their own pinball metrics.
#include "kestrum/objective/quantile_regression.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

std::unique_ptr<Objective> quantile(std::vector<float> alphas) {
  return std::move(make_quantile_regression(std::move(alphas)).value());
}

std::unique_ptr<Objective> expectile(std::vector<float> alphas) {
  return std::move(make_expectile_regression(std::move(alphas)).value());
}

// One gradient fixture of either objective: its alphas, data, margins and expected pairs.
struct GradientCase {
  const char* name;
  std::vector<float> alphas;
  MetaInfo info;
  std::vector<float> margins;
  std::vector<GradientPair> expected;
};

TEST(QuantileRegression, EmptyAlphaListIsRejected) {
  EXPECT_EQ(invalid_reason(make_quantile_regression({}), "quantile_alpha"),
            "at least one value is required");
  EXPECT_EQ(invalid_reason(make_expectile_regression({}), "expectile_alpha"),
            "at least one value is required");
}

TEST(QuantileRegression, Gradients) {
  // Eleven rows on their label and one 144 above it: the scale is 1 and rho reaches 3600, where
  // tanh(rho) / rho falls below the 0.0003 floor.
  std::vector<float> floor_margins(12, 0.0f);
  floor_margins[11] = 144.0f;
  const GradientCase kCases[] = {
      {"margins equal labels: zero scale", {0.5f}, make_info({1, 2}), {1, 2}, {{0, 0}, {0, 0}}},
      // Scales 1 (output 0) and 2.25 (output 1), both against label column 0.
      {"two alphas",
       {0.1f, 0.9f},
       make_info({0, 0}),
       {0, 1, 4, 4},
       {{0.4f, 12.5f}, {0.225f, 1.125f}, {0.9f, 0.125f}, {0.225f, 0.28125f}}},
      {"weight-0 rows keep zero pairs",
       {0.5f},
       make_info({0, 0, 0}, 1, std::vector<float>{0, 2, 2}),
       {5, 0, 4},
       {{0, 0}, {0, 25.0f}, {1.0f, 0.25f}}},
      {"hessian floor",
       {0.5f},
       make_info(std::vector<float>(12, 0.0f)),
       floor_margins,
       {{0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0, 12.5f},
        {0.5f, 0.00375f}}},
  };
  for (const GradientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = quantile(c.alphas);
    expect_pairs_near(gradients(*objective, c.margins, c.info), c.expected, 1e-6f);
  }
}

TEST(QuantileRegression, PredTransformSortsEachRow) {
  struct Case {
    const char* name;
    size_t outputs;
    std::vector<float> values;
    std::vector<float> expected;
  };
  const Case kCases[] = {
      {"one row of three", 3, {3, 1, 2}, {1, 2, 3}},
      {"one output: unchanged", 1, {3, 1, 2}, {3, 1, 2}},
      {"rows sorted separately", 2, {2, 1, 0, 5}, {1, 2, 0, 5}},
      {"short last group", 2, {3, 1, 5}, {1, 3, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = c.values;
    quantile(std::vector<float>(c.outputs, 0.5f))->eval_transform(values);
    EXPECT_EQ(values, c.expected);
  }
  std::vector<float> special = {kNaN, 1.0f, 0.0f, -0.0f};
  quantile({0.4f, 0.6f})->pred_transform(special);
  EXPECT_EQ(special[0], 1.0f);
  EXPECT_TRUE(std::isnan(special[1]));
  EXPECT_TRUE(std::signbit(special[2]));
  EXPECT_FALSE(std::signbit(special[3]));
}

TEST(QuantileRegression, InitEstimation) {
  std::vector<float> one_to_ten;
  for (int i = 1; i <= 10; ++i) one_to_ten.push_back(static_cast<float>(i));
  expect_values_near(quantile({0.1f, 0.5f, 0.9f})->init_estimation(make_info(one_to_ten)),
                     std::vector<float>{1.9f, 5.5f, 9.1f}, 1e-5f);
  // Weighted: the walk reaches 2 of 4 exactly at the second value.
  EXPECT_EQ(
      quantile({0.5f})->init_estimation(make_info({4, 1, 3, 2}, 1, std::vector<float>{1, 1, 1, 1})),
      (std::vector<float>{2.5f}));
  // With two label columns every label value takes its row's weight: rows (1, 2) weight 3 and
  // (3, 4) weight 1; total 8, target 4 is passed at 2.
  EXPECT_EQ(quantile({0.5f})->init_estimation(make_info({1, 2, 3, 4}, 2, std::vector<float>{3, 1})),
            (std::vector<float>{2.0f}));
}

TEST(QuantileRegression, Operations) {
  auto objective = quantile({0.25f, 0.75f});
  EXPECT_EQ(objective->name(), "reg:quantileerror");
  EXPECT_EQ(objective->default_metric(), "quantile");
  EXPECT_EQ(objective->num_output_group(make_info({1, 2})), 2u);
  EXPECT_FALSE(objective->has_constant_hessian());
  std::vector<float> scores = {3.0f, 4.0f};
  ASSERT_TRUE(objective->prob_to_margin(scores).has_value());
  EXPECT_EQ(scores, (std::vector<float>{3.0f, 4.0f}));
}

TEST(QuantileRegression, MakeMetricUsesTheObjectiveAlphas) {
  // Prediction 1 over label 0: the pinball loss is (1 - alpha) = 0.9 with alpha 0.1, while the
  // factory's metric without alphas uses 0.5.
  const MetaInfo info = make_info({0});
  const std::vector<float> predictions = {1.0f};
  auto own = quantile({0.1f})->make_metric(EvalMetric::Quantile{});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->name(), "quantile");
  EXPECT_NEAR((*own)->eval(predictions, info), 0.9, 1e-6);

  auto other = quantile({0.1f})->make_metric(EvalMetric::Rmse{});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->name(), "rmse");
}

TEST(ExpectileRegression, Gradients) {
  const GradientCase kCases[] = {
      {"one alpha",
       {0.2f},
       make_info({1, 1, 1}, 1, std::vector<float>{1, 1, 2}),
       {3, 0, 0},
       {{1.6f, 0.8f}, {-0.2f, 0.2f}, {-0.4f, 0.4f}}},
      // Row 0: outputs 0 and ln 2 + 1e-6 against label 1; row 1: outputs 2 and
      // 2 + softplus(-1) + 1e-6 against label 2. Raw output 1 is scaled by the softplus slope.
      {"two alphas",
       {0.2f, 0.8f},
       make_info({1, 2}),
       {0, 0, 2, -1},
       {{-0.4454815f, 1.0f}, {-0.1227407f, 0.2f}, {0.0626525f, 1.0f}, {0.0168499f, 0.0144659f}}},
  };
  for (const GradientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = expectile(c.alphas);
    expect_pairs_near(gradients(*objective, c.margins, c.info), c.expected, 1e-6f);
  }
}

TEST(ExpectileRegression, TransformsAndTheirInverse) {
  std::vector<float> row = {0.0f, 0.0f};
  expectile({0.2f, 0.8f})->eval_transform(row);
  expect_values_near(row, std::vector<float>{0.0f, 0.6931482f}, 1e-7f);

  std::vector<float> one_output = {-3.0f, 5.0f};
  expectile({0.5f})->pred_transform(one_output);
  EXPECT_EQ(one_output, (std::vector<float>{-3.0f, 5.0f}));

  // Three outputs: steps of softplus(0), softplus(0) on top of 1.
  std::vector<float> three = {1.0f, 0.0f, 0.0f};
  expectile({0.1f, 0.5f, 0.9f})->pred_transform(three);
  expect_values_near(three, std::vector<float>{1.0f, 1.6931482f, 2.3862963f}, 1e-6f);

  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> expected;
    float tolerance;
  };
  const Case kCases[] = {
      {"inverse of the transform", {0.0f, 0.6931482f}, {0.0f, 0.0f}, 1e-6f},
      // exp(-1e-6) - 1 is negative: the smallest normal float takes its place.
      {"equal scores", {1.0f, 1.0f}, {1.0f, -87.33654f}, 1e-4f},
      {"large step kept linear", {0.0f, 30.0f}, {0.0f, 29.999999f}, 1e-6f},
      {"from the end", {1.0f, 1.6931482f, 2.3862963f}, {1.0f, 0.0f, 0.0f}, 1e-6f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scores = c.scores;
    ASSERT_TRUE(expectile(std::vector<float>(c.scores.size(), 0.5f))->prob_to_margin(scores));
    expect_values_near(scores, c.expected, c.tolerance);
  }
}

TEST(ExpectileRegression, InitEstimation) {
  struct Case {
    const char* name;
    std::vector<float> alphas;
    MetaInfo info;
    std::vector<float> expected;
  };
  const Case kCases[] = {
      {"single alpha 0.5 is the mean", {0.5f}, make_info({1, 2, 6}), {3.0f}},
      // Mean 2.5; residuals 2.5 (three rows) and -7.5: r = 2.5 - 7.5 (1 - 2a) / (3 - 2a).
      {"increasing alphas", {0.1f, 0.5f, 0.9f}, make_info({0, 0, 0, 10}), {0.3571429f, 2.5f, 7.5f}},
      // Weighted mean 3.75; G = 0.8 * 2.75 + 0.8 * 1.75 - 2 * 0.2 * 2.25 = 2.7, H = 2.
      {"weighted", {0.2f}, make_info({1, 2, 6}, 1, std::vector<float>{1, 1, 2}), {2.4f}},
      {"no rows", {0.2f, 0.8f}, make_info({}), {0.0f, 0.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_values_near(expectile(c.alphas)->init_estimation(c.info), c.expected, 1e-5f);
  }
}

TEST(ExpectileRegression, Operations) {
  auto objective = expectile({0.3f, 0.6f, 0.9f});
  EXPECT_EQ(objective->name(), "reg:expectileerror");
  EXPECT_EQ(objective->default_metric(), "expectile");
  EXPECT_EQ(objective->num_output_group(make_info({1})), 3u);
  auto own = objective->make_metric(EvalMetric::Expectile{});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->name(), "expectile");
  // Prediction 1 over label 0 with alpha 0.3: (1 - 0.3) × 1², where the factory's metric uses
  // 0.25 for the first of three outputs.
  EXPECT_NEAR((*own)->eval(std::vector<float>{1.0f, 1.0f, 1.0f}, make_info({0})),
              (0.7 + 0.4 + 0.1) / 3.0, 1e-6);
}

}  // namespace
}  // namespace kestrum
