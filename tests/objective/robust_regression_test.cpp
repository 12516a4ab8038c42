// PseudoHuber and MeanAbsoluteError: gradients, the residual-scale smoothing and base scores.
#include "kestrum/objective/robust_regression.h"

#include <gtest/gtest.h>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

TEST(PseudoHuber, Gradients) {
  struct Case {
    const char* name;
    float slope;
    MetaInfo info;
    std::vector<float> margins;
    std::vector<GradientPair> expected;
  };
  const Case kCases[] = {
      {"zero residual", 1.0f, make_info({2}), {2}, {{0.0f, 1.0f}}},
      // f = sqrt(10): g = 3 / f, h = 1 / (10 f).
      {"residual 3", 1.0f, make_info({0}), {3}, {{0.9486833f, 0.0316228f}}},
      // s2 = 4, f = sqrt(2): g = 2 / f, h = 4 / (8 f); weight 2.
      {"slope 2, weighted",
       2.0f,
       make_info({1}, 1, std::vector<float>{2}),
       {-1},
       {{-2.8284271f, 0.7071068f}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = make_pseudo_huber(c.slope);
    expect_pairs_near(gradients(*objective, c.margins, c.info), c.expected, 1e-6f);
  }
}

TEST(PseudoHuber, Operations) {
  auto objective = make_pseudo_huber(1.0f);
  // Newton step from 0 over labels 1, -1, 3: G = -3 / sqrt(10), H = 2 / 8^0.5 + 1 / 10^1.5.
  expect_values_near(objective->init_estimation(make_info({1, -1, 3})),
                     std::vector<float>{1.2842092f}, 1e-5f);
  std::vector<float> values = {-4.0f, 9.0f};
  objective->eval_transform(values);
  EXPECT_EQ(values, (std::vector<float>{-4.0f, 9.0f}));
  EXPECT_EQ(objective->name(), "reg:pseudohubererror");
  EXPECT_EQ(objective->default_metric(), "mphe");
  EXPECT_FALSE(objective->has_constant_hessian());
  EXPECT_TRUE(objective->validate_data(make_info({-1e9f})).has_value());
}

TEST(MeanAbsoluteError, Gradients) {
  struct Case {
    const char* name;
    MetaInfo info;
    std::vector<float> margins;
    std::vector<GradientPair> expected;
  };
  const Case kCases[] = {
      // Every scale is 0: hessian 1 times the weight.
      {"margins equal labels",
       make_info({1, 2}, 1, std::vector<float>{2, 3}),
       {1, 2},
       {{0, 2}, {0, 3}}},
      // The weight-0 row alone has a residual: the scale stays 0 and its pair is (0, 0).
      {"residual under a zero scale",
       make_info({0, 1}, 1, std::vector<float>{0, 1}),
       {4, 1},
       {{0, 0}, {0, 1}}},
      // Scale 2.25; c = 2.25 / hypot(2.25, d) for d = 1 and 4.
      {"smoothed sign",
       make_info({0, 1}),
       {1, 5},
       {{0.9138115f, 0.9138115f}, {1.9610450f, 0.4902612f}}},
      // Output 0 as above, output 1 against label column 1 with zero residuals.
      {"label column per output",
       make_info({0, 7, 1, 7}, 2),
       {1, 7, 5, 7},
       {{0.9138115f, 0.9138115f}, {0, 1}, {1.9610450f, 0.4902612f}, {0, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto objective = make_mean_absolute_error();
    expect_pairs_near(gradients(*objective, c.margins, c.info), c.expected, 1e-6f);
  }
}

TEST(MeanAbsoluteError, InitEstimation) {
  auto objective = make_mean_absolute_error();
  // Mean 2, then one smoothed Newton step over residuals 2, 1, -3 (scale 1.9101676).
  expect_values_near(objective->init_estimation(make_info({0, 1, 5})),
                     std::vector<float>{1.6896333f}, 1e-5f);
  // Residuals symmetric about each column mean: the gradients cancel and the means stay.
  EXPECT_EQ(objective->init_estimation(make_info({4, 4, 2, 2}, 2)),
            (std::vector<float>{3.0f, 3.0f}));
  EXPECT_EQ(objective->init_estimation(make_info({}, 1)), (std::vector<float>{0.0f}));
  EXPECT_EQ(objective->name(), "reg:absoluteerror");
  EXPECT_EQ(objective->default_metric(), "mae");
}

}  // namespace
}  // namespace kestrum
