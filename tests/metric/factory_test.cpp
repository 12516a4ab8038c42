// The metric factory: every selector round-trips through its text and reports the name the
// training report and early stopping read; parameters reach the implementation; custom metrics
// are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kestrum/metric/metric.h"

namespace kestrum {
namespace {

// code is the index of the parsed EvalMetric alternative, text is the string that must round-trip
// through to_string, and name is what the built metric reports.
struct NameCase {
  size_t code;
  const char* text;
  const char* name;
};

// Every parsable selector, in code order, with the parameterised name variants.
const NameCase kNameCases[] = {
    {0, "rmse", "rmse"},
    {1, "rmsle", "rmsle"},
    {2, "mae", "mae"},
    {3, "mape", "mape"},
    {4, "mphe", "mphe"},
    {5, "logloss", "logloss"},
    {6, "error", "error"},
    {7, "error@0.5", "error"},
    {7, "error@0.25", "error@0.25"},
    {7, "error@1", "error@1"},
    {7, "error@0", "error@0"},
    {8, "merror", "merror"},
    {9, "mlogloss", "mlogloss"},
    {10, "auc", "auc"},
    {11, "aucpr", "aucpr"},
    {12, "pre", "pre"},
    {12, "pre@5", "pre@5"},
    {13, "ndcg", "ndcg"},
    {13, "ndcg@10", "ndcg@10"},
    {13, "ndcg-", "ndcg-"},
    {13, "ndcg@10-", "ndcg@10-"},
    {14, "map", "map"},
    {14, "map@3", "map@3"},
    {14, "map-", "map-"},
    {14, "map@3-", "map@3-"},
    {15, "poisson-nloglik", "poisson-nloglik"},
    {16, "gamma-nloglik", "gamma-nloglik"},
    {17, "cox-nloglik", "cox-nloglik"},
    {18, "gamma-deviance", "gamma-deviance"},
    {19, "tweedie-nloglik@1.5", "tweedie-nloglik@1.5"},
    {19, "tweedie-nloglik@1", "tweedie-nloglik@1"},
    {20, "aft-nloglik", "aft-nloglik"},
    {21, "interval-regression-accuracy", "interval-regression-accuracy"},
    {22, "quantile", "quantile"},
    {23, "expectile", "expectile"},
    {24, "ams@0.15", "ams@0.15"},
    {24, "ams@0", "ams@0"},
};

// Twenty-six slots: codes 0 to 24 come from the name table and 25 from the custom selector, and
// the final count requires every index to be exercised, so a new alternative without a case fails
// this test.
TEST(MetricFactory, EverySelectorReportsItsName) {
  std::vector<bool> seen(26, false);
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = EvalMetric::from_str(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(parsed->value.index(), c.code);
    EXPECT_EQ(parsed->to_string(), c.text);
    const auto metric = metric::create_from(*parsed);
    ASSERT_TRUE(metric.has_value()) << metric.error().debug();
    EXPECT_EQ((*metric)->name(), c.name);
    seen[c.code] = true;
  }

  // A custom selector round-trips its text like the others, but create_from refuses it with an
  // InvalidParameter error naming eval_metric.
  const EvalMetric custom = EvalMetric::Custom{"my-metric"};
  EXPECT_EQ(custom.value.index(), 25u);
  EXPECT_EQ(custom.to_string(), "my-metric");
  const auto refused = metric::create_from(custom);
  ASSERT_FALSE(refused.has_value());
  const auto* error = refused.error().get_if<errors::InvalidParameter>();
  ASSERT_NE(error, nullptr) << refused.error().debug();
  EXPECT_EQ(error->name, "eval_metric");
  EXPECT_EQ(error->reason, "`my-metric` is a plugin metric with no implementation in this crate");
  seen[25] = true;

  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(MetricFactory, SelectorArgumentsReachTheMetric) {
  struct ValueCase {
    EvalMetric selector;
    std::vector<float> labels;
    std::vector<float> predictions;
    double expected;
  };
  // Selectors are built directly from their alternatives, not parsed, so these cases check the
  // arguments themselves rather than the text parsing.
  const ValueCase cases[] = {
      // 0.3 is above 0.25 but not above the default 0.5
      {EvalMetric::ErrorAt{0.25f}, {0}, {0.3f}, 1.0},
      {EvalMetric::ErrorRate{}, {0}, {0.3f}, 0.0},
      // slope 1: sqrt(3^2 + 1) - 1
      {EvalMetric::Mphe{}, {3}, {0}, std::sqrt(10.0) - 1},
      // -y / (1 - rho) + 1 / (2 - rho) at p = 1
      {EvalMetric::TweedieNLogLik{1.5f}, {1}, {1}, 4.0},
      {EvalMetric::TweedieNLogLik{1.2f},
       {1},
       {1},
       -1 / (1 - double{1.2f}) + 1 / (2 - double{1.2f})},
      // three outputs without alphas use 0.25, 0.5, 0.75: d = -1, 1, 1
      {EvalMetric::Quantile{}, {0}, {1, -1, -1}, 2.0 / 3},
      // alpha 0.5: 0.5 * (2^2 + 1^2) / 2
      {EvalMetric::Expectile{}, {0, 0}, {2, -1}, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector.to_string());
    // Side information is filled by hand with no weights set: one target and a row count taken
    // from the labels, so each expected value is a plain mean over rows.
    MetaInfo info;
    info.num_row = c.labels.size();
    info.num_target = 1;
    info.labels = c.labels;
    const auto metric = metric::create_from(c.selector);
    ASSERT_TRUE(metric.has_value());
    // The 1e-6 tolerance absorbs single-precision inputs such as 1.2f, whose nearest float value
    // the expected formula already uses.
    EXPECT_NEAR((*metric)->eval(c.predictions, info), c.expected, 1e-6);
  }
}

}  // namespace
}  // namespace kestrum
