// Elementwise and pinball metrics on small hand-worked fixtures: each loss, the weighted mean with
// its zero-weight-sum fallback, and the pairing of outputs with label columns.
#include "kestrum/metric/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using Kind = ElementwiseKind;

struct Case {
  const char* name;
  Kind kind;
  float param;
  std::vector<float> labels;
  std::vector<float> predictions;
  std::optional<std::vector<float>> weights;
  double expected;
  double tolerance;  // 0 for exact results; f32 losses carry their single-precision rounding
  uint64_t num_target = 1;
};

const std::vector<Case>& elementwise_cases() {
  static const std::vector<Case> cases = {
      {"rmse", Kind::Rmse, 0, {1, 4}, {1, 2}, std::nullopt, std::sqrt(2.0), 0},
      {"rmse weights 1 0", Kind::Rmse, 0, {1, 4}, {1, 2}, std::vector<float>{1, 0}, 0.0, 0},
      // (0 * 1 + 4 * 3) / 4
      {"rmse weights 1 3",
       Kind::Rmse,
       0,
       {1, 4},
       {1, 2},
       std::vector<float>{1, 3},
       std::sqrt(3.0),
       0},
      // d = -ln 2 and ln 4: sqrt((1 + 4) ln^2 2 / 2)
      {"rmsle", Kind::Rmsle, 0, {0, 3}, {1, 0}, std::nullopt, kLn2 * std::sqrt(2.5), 1e-6},
      {"mae", Kind::Mae, 0, {1, 4, -2}, {2, 2, 0}, std::nullopt, 5.0 / 3.0, 1e-15},
      {"mae weights",
       Kind::Mae,
       0,
       {1, 4, -2},
       {2, 2, 0},
       std::vector<float>{2, 1, 0},
       4.0 / 3.0,
       1e-15},
      {"mape", Kind::Mape, 0, {2, 4}, {1, 5}, std::nullopt, 0.375, 0},
      {"mape weights", Kind::Mape, 0, {2, 4}, {1, 5}, std::vector<float>{1, 3}, 0.3125, 0},
      // d = 0, 0.75, 2: sqrt(d^2 + 1) - 1 = 0, 0.25, sqrt(5) - 1
      {"mphe",
       Kind::Mphe,
       1,
       {1, 0, 2},
       {1, 0.75f, 0},
       std::nullopt,
       (0.25 + std::sqrt(5.0) - 1) / 3,
       1e-6},
      // slope 2: 4 (sqrt((2/2)^2 + 1) - 1)
      {"mphe slope 2", Kind::Mphe, 2, {2}, {0}, std::nullopt, 4 * (std::sqrt(2.0) - 1), 1e-6},
      // -ln(1e-16), 0, and -0.5 ln 0.5 twice
      {"logloss",
       Kind::LogLoss,
       0,
       {1, 1, 0.5f},
       {0, 1, 0.5f},
       std::nullopt,
       (36.84136147104235 + kLn2) / 3,
       4e-6},
      {"logloss label 0", Kind::LogLoss, 0, {0}, {0.75f}, std::nullopt, std::log(4.0), 1e-6},
      {"logloss NaN prediction clamps",
       Kind::LogLoss,
       0,
       {1},
       {kNaN},
       std::nullopt,
       36.84136147104235,
       4e-6},
      // 0.5 is not above 0.5; a NaN prediction gives the label
      {"error", Kind::Error, 0.5f, {1, 0, 1, 1}, {0.5f, 0.7f, kNaN, 0.9f}, std::nullopt, 0.75, 0},
      {"error threshold 0.25", Kind::Error, 0.25f, {0, 0}, {0.3f, 0.2f}, std::nullopt, 0.5, 0},
      {"error weights", Kind::Error, 0.5f, {1, 0}, {0.9f, 0.7f}, std::vector<float>{3, 1}, 0.25, 0},
      // lgamma(1) + 1 = 1 and lgamma(3) + 2 - 2 ln 2 = 2 - ln 2
      {"poisson-nloglik",
       Kind::PoissonNLogLik,
       0,
       {0, 2},
       {1, 2},
       std::nullopt,
       (3 - kLn2) / 2,
       1e-12},
      // theta = -1: 1; theta = -2: 4 - ln 2
      {"gamma-nloglik",
       Kind::GammaNLogLik,
       0,
       {1, 2},
       {1, 0.5f},
       std::nullopt,
       (5 - kLn2) / 2,
       1e-12},
      // 2 * (0 + 1/3 + ln 3 - 1) / 2
      {"gamma-deviance",
       Kind::GammaDeviance,
       0,
       {1, 1},
       {1, 3},
       std::nullopt,
       1.0 / 3 + std::log(3.0) - 1,
       1e-6},
      // weights 1, -1 sum to 0: 2 * (0 - l) / 1e-6 with the f32 epsilon
      {"gamma-deviance zero weight sum",
       Kind::GammaDeviance,
       0,
       {1, 1},
       {1, 3},
       std::vector<float>{1, -1},
       -2 * (1.0 / 3 + std::log(3.0) - 1) / double{1e-6f},
       1},
      // -y p^-0.5 / -0.5 + p^0.5 / 0.5: 4, 4, 6
      {"tweedie-nloglik",
       Kind::TweedieNLogLik,
       1.5f,
       {1, 0, 2},
       {1, 4, 4},
       std::nullopt,
       14.0 / 3,
       1e-12},
      // -1 / (1 - rho) + 1 / (2 - rho) with rho the f32 nearest 1.2, about 6.25
      {"tweedie-nloglik rho 1.2",
       Kind::TweedieNLogLik,
       1.2f,
       {1},
       {1},
       std::nullopt,
       -1 / (1 - double{1.2f}) + 1 / (2 - double{1.2f}),
       1e-12},
      // losses 1 and 2 with weights summing to exactly 0: the plain weighted sum
      {"mae zero weight sum", Kind::Mae, 0, {0, 0}, {1, 2}, std::vector<float>{1, -1}, -1.0, 0},
      // losses 1 and 9 with weights -5 and 5: sqrt(-5 + 45)
      {"rmse zero weight sum",
       Kind::Rmse,
       0,
       {0, 0},
       {1, 3},
       std::vector<float>{-5, 5},
       std::sqrt(40.0),
       0},
      // three outputs, one label column: row 0 losses 0 1 2, row 1 losses 0 0 0
      {"three outputs one label", Kind::Mae, 0, {1, 2}, {1, 2, 3, 2, 2, 2}, std::nullopt, 0.5, 0},
      // the row weight counts once per output: 3 / (3 * 1 + 3 * 3)
      {"three outputs weighted",
       Kind::Mae,
       0,
       {1, 2},
       {1, 2, 3, 2, 2, 2},
       std::vector<float>{1, 3},
       0.25,
       0},
      // output 2 pairs with the last label column: row 0 losses 0 0 1, row 1 losses 0 1 2
      {"three outputs two labels",
       Kind::Mae,
       0,
       {1, 5, 0, 0},
       {1, 5, 4, 0, 1, 2},
       std::nullopt,
       4.0 / 6,
       1e-15,
       2},
  };
  return cases;
}

TEST(Elementwise, HandWorkedLosses) {
  for (const auto& c : elementwise_cases()) {
    SCOPED_TRACE(c.name);
    const Elementwise metric(c.kind, c.param, c.name);
    EXPECT_EQ(metric.name(), c.name);
    expect_value(metric.eval(c.predictions, make_info(c.labels, c.num_target, c.weights)),
                 c.expected, c.tolerance);
  }
}

TEST(Elementwise, EveryKindGivesZeroOnEmptyMatrixAndZeroWeights) {
  for (size_t k = 0; k < kNumElementwiseKinds; ++k) {
    SCOPED_TRACE(k);
    const Elementwise metric(static_cast<Kind>(k), k == 4 ? 1.0f : 1.5f, "m");
    EXPECT_EQ(metric.eval({}, make_info({}, 0)), 0.0);
    const std::vector<float> predictions = {0.5f, 1.5f};
    EXPECT_EQ(metric.eval(predictions, make_info({1, 2}, 1, std::vector<float>{0, 0})), 0.0);
  }
}

TEST(LogGamma, MatchesKnownValues) {
  struct GammaCase {
    double x;
    double expected;
  };
  const GammaCase cases[] = {
      {1.0, 0.0},
      {2.0, 0.0},
      {3.0, std::log(2.0)},
      {5.0, std::log(24.0)},
      {0.5, 0.5 * std::log(3.141592653589793)},
      {10.5, 13.940625219403763},
      {0.25, 1.2880225246980772},  // reflection branch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(log_gamma(c.x), c.expected, 1e-12);
  }
}

struct PinballCase {
  const char* name;
  bool expectile;
  std::vector<float> alphas;
  std::vector<float> labels;
  std::vector<float> predictions;
  std::optional<std::vector<float>> weights;
  double expected;
  uint64_t num_target = 1;
};

TEST(PinballLoss, HandWorkedLosses) {
  const PinballCase cases[] = {
      // one output without alphas uses 0.5: d = -1 and 1
      {"quantile default alpha", false, {}, {1, 3}, {2, 2}, std::nullopt, 0.5},
      // d = -1 and 3: (0.5 * 1 + 1.5 * 3) / 4
      {"quantile weighted", false, {}, {1, 3}, {2, 0}, std::vector<float>{1, 3}, 1.25},
      // alpha 0.1 on d = 1, alpha 0.9 on d = -2
      {"quantile alphas", false, {0.1f, 0.9f}, {2}, {1, 4}, std::nullopt, 0.15},
      // alphas 0.25 0.5 0.75 on d = -1, 1, 1: 0.75 + 0.5 + 0.75
      {"quantile three outputs default", false, {}, {0}, {1, -1, -1}, std::nullopt, 2.0 / 3},
      // alpha 0.1 given, then 2/4 and 3/4: 0.9 + 0.5 + 0.75
      {"quantile short alphas", false, {0.1f}, {0}, {1, -1, -1}, std::nullopt, 2.15 / 3},
      // as above with a second label column that no output reads
      {"quantile reads label column 0", false, {}, {0, 9}, {1, -1, -1}, std::nullopt, 2.0 / 3, 2},
      {"quantile zero weight sum", false, {}, {1, 3}, {2, 0}, std::vector<float>{1, -1}, -1.0},
      {"quantile NaN prediction", false, {}, {1}, {kNaN}, std::nullopt, std::nan("")},
      // d = p - y = 2 and -1 at alpha 0.5
      {"expectile default alpha", true, {}, {0, 0}, {2, -1}, std::nullopt, 1.25},
      // (1 - 0.2) * 4 and 0.2 * 1
      {"expectile alpha 0.2", true, {0.2f}, {0, 0}, {2, -1}, std::nullopt, 1.7},
      {"expectile weighted", true, {0.2f}, {0, 0}, {2, -1}, std::vector<float>{0, 2}, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metric = make_pinball_loss(c.alphas, c.expectile);
    EXPECT_EQ(metric->name(), c.expectile ? "expectile" : "quantile");
    expect_value(metric->eval(c.predictions, make_info(c.labels, c.num_target, c.weights)),
                 c.expected, 1e-6);
  }
}

TEST(PinballLoss, EmptyMatrixGivesZero) {
  for (bool expectile : {false, true}) {
    EXPECT_EQ(make_pinball_loss({0.3f}, expectile)->eval({}, make_info({}, 0)), 0.0);
  }
}

}  // namespace
}  // namespace kestrum
