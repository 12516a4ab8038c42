// Gamma, Poisson and Tweedie objectives: log-link gradients, label and base-score checks.
#include "kestrum/objective/count_regression.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

// Euler's number e rounded to float; exp(1) of a margin of 1 is compared against it.
constexpr float kE = 2.7182817f;

// All three use a log link, μ = exp(margin). Gamma fits g = w(1 − y/μ), h = w·y/μ: margin 0 and
// label 2 give (−1, 2). Poisson fits g = μ − y, h = exp(margin + max_delta_step), so e^0.7 =
// 2.0137527. Tweedie at rho 1.5, label 2 and margin 0 gives −2 + 1 = −1 and 2·0.5 + 0.5 = 1.5.
TEST(CountRegression, Gradients) {
  struct Case {
    const char* name;
    std::unique_ptr<Objective> objective;
    MetaInfo info;
    std::vector<float> margins;
    std::vector<GradientPair> expected;
  };
  Case cases[] = {
      {"gamma", make_gamma_regression(), make_info({2, 2}), {0, std::log(2.0f)}, {{-1, 2}, {0, 1}}},
      // Both predictions of row 1 take its weight 3.
      {"gamma, weights per row",
       make_gamma_regression(),
       make_info({2, 2, 2, 2}, 2, std::vector<float>{1, 3}),
       {0, 0, 0, 0},
       {{-1, 2}, {-1, 2}, {-3, 6}, {-3, 6}}},
      {"poisson with max_delta_step",
       make_poisson_regression(0.7f),
       make_info({3}),
       {0},
       {{-2, 2.0137527f}}},
      {"poisson without max_delta_step",
       make_poisson_regression(0.0f),
       make_info({0}),
       {1},
       {{kE, kE}}},
      {"tweedie 1.5", make_tweedie_regression(1.5f), make_info({2}), {0}, {{-1, 1.5f}}},
      // rho 1: g = exp(p) - y, h = exp(p).
      {"tweedie 1", make_tweedie_regression(1.0f), make_info({1}), {1}, {{kE - 1, kE}}},
  };
  // Cases hold unique_ptr members, so the array is non-const and iterated by reference;
  // get_gradient is not a const method.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pairs_near(gradients(*c.objective, c.margins, c.info), c.expected, 1e-6f);
  }
}

// Gamma needs labels above 0, while Poisson and Tweedie allow 0. NaN fails the Tweedie check. When
// several labels are bad, the first is reported, so 0 is named ahead of −1.
TEST(CountRegression, ValidateData) {
  struct Case {
    const char* name;
    std::unique_ptr<Objective> objective;
    std::vector<float> labels;
    const char* reason;  // null: accepted
  };
  Case cases[] = {
      {"gamma accepts positives", make_gamma_regression(), {0.5f, 3}, nullptr},
      {"gamma rejects 0",
       make_gamma_regression(),
       {1, 0, -1},
       "`reg:gamma`: label must be positive for gamma regression, got label 0"},
      {"poisson accepts 0", make_poisson_regression(0.7f), {0, 4}, nullptr},
      {"poisson rejects -1",
       make_poisson_regression(0.7f),
       {0, -1},
       "`count:poisson`: label must be non-negative for Poisson regression, got label -1"},
      {"tweedie rejects NaN",
       make_tweedie_regression(1.5f),
       {kNaN},
       "`reg:tweedie`: label must be non-negative for Tweedie regression, got label NaN"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = c.objective->validate_data(make_info(c.labels));
    if (c.reason == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      EXPECT_EQ(invalid_reason(status, "objective"), c.reason);
    }
  }
}

// prob_to_margin takes the natural log in place: 1 → 0 and e → 1. NaN passes through as NaN, not
// as an error.
TEST(CountRegression, ProbToMargin) {
  auto poisson = make_poisson_regression(0.7f);
  std::vector<float> scores = {1.0f, kE, kNaN};
  ASSERT_TRUE(poisson->prob_to_margin(scores).has_value());
  EXPECT_EQ(scores[0], 0.0f);
  EXPECT_NEAR(scores[1], 1.0f, 1e-6f);
  EXPECT_TRUE(std::isnan(scores[2]));

  std::vector<float> with_zero = {1.0f, 0.0f, 5.0f};
  EXPECT_EQ(invalid_reason(poisson->prob_to_margin(with_zero), "base_score"),
            "`base_score` must be greater than 0 for `count:poisson`, got 0");
  // The failing call has already converted the 1 before it but left the 5 after the 0 untouched.
  EXPECT_EQ(with_zero, (std::vector<float>{0.0f, 0.0f, 5.0f}));

  std::vector<float> negative = {-1.0f};
  EXPECT_EQ(invalid_reason(make_tweedie_regression(1.5f)->prob_to_margin(negative), "base_score"),
            "`base_score` must be greater than 0 for `reg:tweedie`, got -1");
  std::vector<float> half = {-0.5f};
  EXPECT_EQ(invalid_reason(make_gamma_regression()->prob_to_margin(half), "base_score"),
            "`base_score` must be greater than 0 for `reg:gamma`, got -0.5");
}

TEST(CountRegression, EstimationTransformAndNames) {
  struct Case {
    std::unique_ptr<Objective> objective;
    const char* name;
    const char* metric;
  };
  Case cases[] = {
      {make_gamma_regression(), "reg:gamma", "gamma-deviance"},
      {make_poisson_regression(0.7f), "count:poisson", "poisson-nloglik"},
      {make_tweedie_regression(1.5f), "reg:tweedie", "tweedie-nloglik@1.5"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.objective->name(), c.name);
    EXPECT_EQ(c.objective->default_metric(), c.metric);
    EXPECT_FALSE(c.objective->has_constant_hessian());
    // The base score is the weighted label mean, (1·3 + 3·1) / 4 = 1.5, for each of the three
    // objectives.
    EXPECT_EQ(c.objective->init_estimation(make_info({1, 3}, 1, std::vector<float>{3, 1})),
              (std::vector<float>{1.5f}));
    std::vector<float> values = {0.0f, 1.0f};
    c.objective->eval_transform(values);
    // eval_transform applies exp: 0 → 1 and 1 → e.
    expect_values_near(values, std::vector<float>{1.0f, kE}, 1e-6f);
  }
  // The Tweedie metric name carries rho as printed, so 1.25 appears in full.
  EXPECT_EQ(make_tweedie_regression(1.25f)->default_metric(), "tweedie-nloglik@1.25");
}

// All-zero labels give a weighted mean of 0, which prob_to_margin then rejects, so this base
// estimate cannot become a margin.
TEST(CountRegression, AllZeroLabelsGiveAnUnusableBaseScore) {
  auto poisson = make_poisson_regression(0.7f);
  std::vector<float> base = poisson->init_estimation(make_info({0, 0, 0}));
  EXPECT_EQ(invalid_reason(poisson->prob_to_margin(base), "base_score"),
            "`base_score` must be greater than 0 for `count:poisson`, got 0");
}

}  // namespace
}  // namespace kestrum
