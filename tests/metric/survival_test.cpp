// cox-nloglik, aft-nloglik and interval-regression-accuracy on hand-worked rows.
#include "kestrum/metric/survival.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// −ln of the standard normal density at its mode.
constexpr double kNormalAtMode = 0.9189385332046728;

// One hand-worked case shared by the Cox, AFT and interval tests: the predictions, the metadata
// holding either plain labels (make_info) or lower and upper bounds (make_bounds), and the
// expected metric value.
struct SurvivalCase {
  const char* name;
  std::vector<float> predictions;
  MetaInfo info;
  double want;
};

// Cases such as "two events" trace the walk from the latest time: row 1 (time 2) has H = 1 and
// adds ln 1 − ln 1 = 0, then row 0 (time 1) has H = 2 and adds ln 2, so the mean is ln 2 / 2 ≈
// 0.3466.
TEST(CoxNegLogLik, WalksFromTheLatestTime) {
  const SurvivalCase cases[] = {
      {"two events", {1.0f, 1.0f}, make_info({1.0f, 2.0f}), 0.34657359027997264},
      {"no events", {1.0f, 2.0f}, make_info({-1.0f, -2.0f}), 0.0},
      {"empty", {}, make_info({}), 0.0},
      // Walk −3 (censored, H = 1), 2 (H = 3), 1 (H = 4): (2 ln 1.5 + ln 4) / 3.
      {"censored and weighted",
       {1.0f, 2.0f, 1.0f},
       make_info({1.0f, 2.0f, -3.0f}, 1, std::vector{1.0f, 2.0f, 1.0f}),
       (2.0 * std::log(1.5) + std::log(4.0)) / 3.0},
      // Tied rows keep row order: (0 + ln 4 − ln 3) / 2.
      {"ties keep row order", {1.0f, 3.0f}, make_info({2.0f, 2.0f}), std::log(4.0 / 3.0) / 2.0},
      // Row 0's hazard 0 is floored at 1e-16: (0 + ln 1 − ln 1e-16) / 2.
      {"zero hazard is floored",
       {0.0f, 1.0f},
       make_info({1.0f, 2.0f}),
       -std::log(static_cast<double>(1e-16f)) / 2.0},
  };
  // One metric object serves every case, so each eval must depend only on its own arguments.
  auto metric = make_cox_nloglik();
  EXPECT_EQ(metric->name(), "cox-nloglik");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In "censored and weighted" the expected mean divides by the three rows, not by the weight
    // sum 4.
    EXPECT_NEAR(metric->eval(c.predictions, c.info), c.want, 1e-12);
  }
}

TEST(AftNegLogLik, NormalLikelihoodOfTimesAndIntervals) {
  const SurvivalCase cases[] = {
      {"exact time at the mode", {0.0f}, make_bounds({1.0f}, {1.0f}), kNormalAtMode},
      // z = ln 2: z²/2 + ln √(2π) + ln y.
      {"labels as exact times",
       {0.0f},
       make_info({2.0f}),
       kLn2 * kLn2 / 2.0 + kNormalAtMode + kLn2},
      {"whole line", {0.3f}, make_bounds({0.0f}, {kInf}), 0.0},
      {"left-censored at the mode", {0.0f}, make_bounds({0.0f}, {1.0f}), kLn2},
      {"right-censored at the mode", {0.0f}, make_bounds({1.0f}, {kInf}), kLn2},
      {"underflowing interval", {-1000.0f}, make_bounds({1.0f}, {2.0f}), 27.631021115928547},
      {"weighted mean",
       {0.0f, 0.0f},
       make_bounds({1.0f, 0.0f}, {1.0f, kInf}, std::vector{1.0f, 3.0f}),
       kNormalAtMode / 4.0},
      {"empty", {}, make_bounds({}, {}), 0.0},
  };
  // Scale 1 with the normal distribution, so a prediction of 0 against a time of 1 sits exactly at
  // the density's mode.
  auto metric = make_aft_nloglik(1.0f, AftDistribution::Normal);
  EXPECT_EQ(metric->name(), "aft-nloglik");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The erf approximation is good to about 1e-7.
    EXPECT_NEAR(metric->eval(c.predictions, c.info), c.want, 1e-6);
  }
}

// Every case scores the single prediction 0 against the bounds 1 and above, so z is 0 at the lower
// bound.
TEST(AftNegLogLik, OtherDistributionsAndScales) {
  struct DistCase {
    const char* name;
    AftDistribution distribution;
    float scale;
    float lower;
    float upper;
    double want;
  };
  // An exact time of 1 costs −ln f(0): the logistic density 1/4 gives ln 4, and the extreme-value
  // density e^−1 gives 1.
  const DistCase cases[] = {
      {"logistic exact", AftDistribution::Logistic, 1.0f, 1.0f, 1.0f, std::log(4.0)},
      // F(ln 3) − F(0) = 3/4 − 1/2.
      {"logistic interval", AftDistribution::Logistic, 1.0f, 1.0f, 3.0f, std::log(4.0)},
      {"extreme exact", AftDistribution::Extreme, 1.0f, 1.0f, 1.0f, 1.0},
      // 1 − F(0) = exp(−1).
      {"extreme right-censored", AftDistribution::Extreme, 1.0f, 1.0f, kInf, 1.0},
      // f(0) / (y s) with s = 2.
      {"normal scaled", AftDistribution::Normal, 2.0f, 1.0f, 1.0f, kNormalAtMode + kLn2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metric = make_aft_nloglik(c.scale, c.distribution);
    // These closed forms need no erf approximation, so the tolerance is far tighter than in the
    // normal-distribution test.
    EXPECT_NEAR(metric->eval(std::vector{0.0f}, make_bounds({c.lower}, {c.upper})), c.want, 1e-12);
  }
}

// In every case a prediction of 0 stands for time 1: [1, 2] and [0.5, 1] hit, [0.5, 0.9] misses.
TEST(IntervalRegressionAccuracy, CountsPredictedTimesInsideTheInterval) {
  const SurvivalCase cases[] = {
      {"bounds are inclusive", {0.0f, 0.0f}, make_bounds({1.0f, 0.5f}, {2.0f, 1.0f}), 1.0},
      {"outside", {0.0f}, make_bounds({0.5f}, {0.9f}), 0.0},
      {"NaN prediction misses", {kNaN}, make_bounds({0.0f}, {kInf}), 0.0},
      {"NaN bound misses", {0.0f}, make_bounds({kNaN}, {kInf}), 0.0},
      {"weighted",
       {0.0f, 0.0f, 0.0f},
       make_bounds({0.0f, 2.0f, 1.0f}, {kInf, 3.0f, 1.0f}, std::vector{1.0f, 2.0f, 3.0f}),
       4.0 / 6.0},
      {"labels: only an exact match hits", {0.0f, 0.0f}, make_info({1.0f, 2.0f}), 0.5},
      {"empty", {}, make_bounds({}, {}), 0.0},
  };
  // In "weighted", row 0 ([0, ∞), weight 1) and row 2 ([1, 1], weight 3) hit, while row 1 ([2, 3])
  // misses, giving 4 / 6.
  auto metric = make_interval_regression_accuracy();
  EXPECT_EQ(metric->name(), "interval-regression-accuracy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(metric->eval(c.predictions, c.info), c.want, 1e-15);
  }
}

}  // namespace
}  // namespace kestrum
