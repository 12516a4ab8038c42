// RegLossObj: gradients per kind, the scale_pos_weight rule, label checks, transforms and base
// scores.
#include "kestrum/objective/regression.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

TEST(RegLossObj, Gradients) {
  struct Case {
    const char* name;
    RegLossKind kind;
    float scale_pos_weight;
    MetaInfo info;
    std::vector<float> margins;
    std::vector<GradientPair> expected;
  };
  // Weights multiply both parts: label 2 at margin 1 with weight 2 gives 2 × (1 − 2) = −2 and
  // hessian 2. reg:logistic with factor 2 on label 1 at margin 0 gives 2 × (0.5 − 1) = −1 and 2 ×
  // 0.25 = 0.5.
  const Case kCases[] = {
      {"squared error",
       RegLossKind::SquaredError,
       1.0f,
       make_info({2, -1}),
       {0.5f, 1.0f},
       {{-1.5f, 1.0f}, {2.0f, 1.0f}}},
      // Only a label of exactly 1.0 takes the extra factor.
      {"scale_pos_weight on label 1",
       RegLossKind::SquaredError,
       3.0f,
       make_info({1.0f, 0.999f}),
       {0.5f, 0.5f},
       {{-1.5f, 3.0f}, {-0.499f, 1.0f}}},
      {"row weights",
       RegLossKind::SquaredError,
       1.0f,
       make_info({2, 0}, 1, std::vector<float>{2, 0.5f}),
       {1.0f, 1.0f},
       {{-2.0f, 2.0f}, {0.5f, 0.5f}}},
      // Two label columns: both predictions of row 1 take weight 3.
      {"weights per row with two targets",
       RegLossKind::SquaredError,
       1.0f,
       make_info({0, 0, 0, 0}, 2, std::vector<float>{1, 3}),
       {1, 2, 1, 2},
       {{1, 1}, {2, 1}, {3, 3}, {6, 3}}},
      {"logistic at margin 0",
       RegLossKind::BinaryLogistic,
       1.0f,
       make_info({0}),
       {0.0f},
       {{0.5f, 0.25f}}},
      {"logistic hessian floor",
       RegLossKind::BinaryLogistic,
       1.0f,
       make_info({1}),
       {40.0f},
       {{0.0f, 1e-16f}}},
      {"reg:logistic shares the formulas",
       RegLossKind::RegLogistic,
       2.0f,
       make_info({1}),
       {0.0f},
       {{-1.0f, 0.5f}}},
      // log1p(1) / 2 and (1 - log1p(1)) / 4.
      {"squared log error",
       RegLossKind::SquaredLogError,
       1.0f,
       make_info({0}),
       {1.0f},
       {{0.3465736f, 0.0767132f}}},
      {"squared log error hessian floor",
       RegLossKind::SquaredLogError,
       1.0f,
       make_info({0}),
       {1e6f},
       {{1.3815498e-5f, 1e-6f}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = make_reg_loss(c.kind, c.scale_pos_weight);
    const auto pairs = gradients(*objective, c.margins, c.info);
    // Stop this case on a size mismatch so the loop below cannot index past either vector.
    ASSERT_EQ(pairs.size(), c.expected.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The tolerance is relative to the expected value, so an expected 0, as in the logistic
      // floor case, must match exactly.
      EXPECT_NEAR(pairs[i].grad, c.expected[i].grad, std::fabs(c.expected[i].grad) * 1e-5f);
      EXPECT_NEAR(pairs[i].hess, c.expected[i].hess, std::fabs(c.expected[i].hess) * 1e-5f);
    }
  }
}

// A margin of −5 and a NaN margin must give exactly the pair of −0.999999, and that pair must be
// finite. Out-of-range margins are therefore pulled onto one lower bound instead of reaching
// log1p(−1) = −inf.
TEST(RegLossObj, SquaredLogErrorClampsTheMargin) {
  auto objective = make_reg_loss(RegLossKind::SquaredLogError, 1.0f);
  const MetaInfo info = make_info({0.5f, 0.5f, 0.5f});
  const std::vector<float> margins = {-5.0f, kNaN, -0.999999f};
  const auto pairs = gradients(*objective, margins, info);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_TRUE(std::isfinite(pairs[2].grad));
  EXPECT_EQ(pairs[0], pairs[2]);
  EXPECT_EQ(pairs[1], pairs[2]);
}

// A null reason means the labels must pass; otherwise the failure must carry exactly that text,
// read through invalid_reason under the name objective. Squared log error accepts −0.5 but rejects
// −1, so its bound is strict. The logistic kinds accept both end points and reject NaN. For {0,
// −1, −2} the message names −1, the first bad label.
TEST(RegLossObj, ValidateData) {
  struct Case {
    const char* name;
    RegLossKind kind;
    std::vector<float> labels;
    const char* reason;  // null: accepted
  };
  const Case kCases[] = {
      {"squared error accepts anything", RegLossKind::SquaredError, {kNaN, -5, 1e30f}, nullptr},
      {"squared log error accepts -0.5", RegLossKind::SquaredLogError, {-0.5f, 3}, nullptr},
      {"squared log error rejects -1",
       RegLossKind::SquaredLogError,
       {0, -1, -2},
       "`reg:squaredlogerror`: label must be greater than -1 so that log(label + 1) is valid, "
       "got label -1"},
      {"logistic accepts the end points", RegLossKind::BinaryLogistic, {0, 1, 0.5f}, nullptr},
      {"binary:logistic rejects 2",
       RegLossKind::BinaryLogistic,
       {0, 2},
       "`binary:logistic`: label must be in [0, 1] for logistic regression, got label 2"},
      {"reg:logistic rejects NaN",
       RegLossKind::RegLogistic,
       {0.5f, kNaN},
       "`reg:logistic`: label must be in [0, 1] for logistic regression, got label NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto status = make_reg_loss(c.kind, 1.0f)->validate_data(make_info(c.labels));
    if (c.reason == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      EXPECT_EQ(invalid_reason(status, "objective"), c.reason);
    }
  }
}

// Logistic prob_to_margin rewrites the scores in place as logits: 0.5 becomes 0, and the end
// points 0 and 1 give finite margins near ∓13.8 rather than infinities.
TEST(RegLossObj, ProbToMargin) {
  auto logistic = make_reg_loss(RegLossKind::BinaryLogistic, 1.0f);
  std::vector<float> scores = {0.5f, 0.0f, 1.0f};
  ASSERT_TRUE(logistic->prob_to_margin(scores).has_value());
  expect_values_near(scores, std::vector<float>{0.0f, -13.8155f, 13.8023f}, 1e-3f);

  struct Rejected {
    const char* name;
    float value;
  };
  // A value above 1, below 0 or NaN fails the call with the same message whichever it is.
  for (const Rejected& c :
       {Rejected{"above 1", 1.5f}, Rejected{"NaN", kNaN}, Rejected{"below 0", -0.1f}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = {0.5f, c.value, 0.25f};
    EXPECT_EQ(invalid_reason(logistic->prob_to_margin(values), "base_score"),
              "base_score must be in (0,1) for the logistic loss");
    // The values before the rejected one are converted, the ones after are not.
    EXPECT_EQ(values[0], 0.0f);
    // logit(0.25) would be about −1.0986, so an unchanged 0.25 shows conversion stopped at the bad
    // value.
    EXPECT_EQ(values[2], 0.25f);
  }

  std::vector<float> any = {7.0f, -3.0f, kNaN};
  ASSERT_TRUE(make_reg_loss(RegLossKind::SquaredError, 1.0f)->prob_to_margin(any).has_value());
  EXPECT_EQ(any[0], 7.0f);
  EXPECT_EQ(any[1], -3.0f);
  EXPECT_TRUE(std::isnan(any[2]));
}

// reg:logistic's eval_transform is the sigmoid: 1 / (1 + e^−ln 3) = 3 / 4 = 0.75.
TEST(RegLossObj, Transforms) {
  std::vector<float> logistic = {0.0f, std::log(3.0f)};
  make_reg_loss(RegLossKind::RegLogistic, 1.0f)->eval_transform(logistic);
  expect_values_near(logistic, std::vector<float>{0.5f, 0.75f}, 1e-6f);

  for (const RegLossKind kind : {RegLossKind::SquaredError, RegLossKind::SquaredLogError}) {
    std::vector<float> values = {-2.0f, 3.5f};
    make_reg_loss(kind, 1.0f)->pred_transform(values);
    EXPECT_EQ(values, (std::vector<float>{-2.0f, 3.5f}));
  }
}

// Base scores come back in output space, one per label column. {1, 4, 3, 8} with two columns reads
// as rows (1, 4) and (3, 8), giving means 2 and 6.
TEST(RegLossObj, InitEstimation) {
  const MetaInfo info = make_info({0, 0, 1, 1});
  // With factor 1 the four rows at margin 0 give G = 0.5 + 0.5 − 0.5 − 0.5 = 0, so the step is 0
  // and the sigmoid returns 0.5.
  EXPECT_EQ(make_reg_loss(RegLossKind::BinaryLogistic, 1.0f)->init_estimation(info),
            (std::vector<float>{0.5f}));
  // Newton step from margin 0 with the positives counted twice: G = -1, H = 1.5; then sigmoid.
  expect_values_near(make_reg_loss(RegLossKind::BinaryLogistic, 2.0f)->init_estimation(info),
                     std::vector<float>{0.6607564f}, 1e-5f);
  // Squared error with the factor: G = -(2 * 1 + 2 * 1) = -4, H = 1 + 1 + 2 + 2 = 6; no transform.
  expect_values_near(make_reg_loss(RegLossKind::SquaredError, 2.0f)->init_estimation(info),
                     std::vector<float>{0.6666667f}, 1e-6f);
  // Two label columns give one mean per column.
  EXPECT_EQ(
      make_reg_loss(RegLossKind::SquaredError, 1.0f)->init_estimation(make_info({1, 4, 3, 8}, 2)),
      (std::vector<float>{2.0f, 6.0f}));
}

// Every kind must report its name, default metric and whether its hessian is constant. For each
// kind, num_output_group equals the two label columns of make_info({1, 2, 3, 4}, 2).
TEST(RegLossObj, PerKindConstants) {
  struct Case {
    RegLossKind kind;
    const char* name;
    const char* metric;
    bool constant_hessian;
  };
  const Case kCases[] = {
      {RegLossKind::SquaredError, "reg:squarederror", "rmse", true},
      {RegLossKind::SquaredLogError, "reg:squaredlogerror", "rmsle", false},
      {RegLossKind::RegLogistic, "reg:logistic", "rmse", false},
      {RegLossKind::BinaryLogistic, "binary:logistic", "logloss", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = make_reg_loss(c.kind, 1.0f);
    EXPECT_EQ(objective->name(), c.name);
    EXPECT_EQ(objective->default_metric(), c.metric);
    EXPECT_EQ(objective->has_constant_hessian(), c.constant_hessian);
    EXPECT_EQ(objective->num_output_group(make_info({1, 2, 3, 4}, 2)), 2u);
  }
}

}  // namespace
}  // namespace kestrum
