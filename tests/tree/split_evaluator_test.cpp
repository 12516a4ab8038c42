// Leaf weights and gains worked out by hand (NaN inputs, the soft threshold), split gains and
// their rejections, monotone directions, and the bounds that splits narrow and resets restore.
#include "kestrum/tree/split_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using fixtures::kInf;
using fixtures::kNaN64;
using MC = MonotoneConstraint;

TrainParam params(float alpha, float lambda, float max_delta_step, float min_child_weight = 0) {
  TrainParam p;
  p.alpha = alpha;
  p.lambda = lambda;
  p.max_delta_step = max_delta_step;
  p.min_child_weight = min_child_weight;
  return p;
}

TEST(NodeWeightAndGain, HandWorkedCases) {
  struct Case {
    const char* name;
    TrainParam p;
    GradStats s;
    float weight;
    float gain;  // node_gain at that weight
  };
  const Case cases[] = {
      // -(-4) / (3 + 1) = 1; 16 / 4 = 4.
      {"L2 only", params(0, 1, 0), {-4, 3}, 1.0f, 4.0f},
      // Positive gradient, negative weight: -2 / 2; 4 / 2.
      {"negative weight", params(0, 1, 0), {2, 1}, -1.0f, 2.0f},
      // Soft threshold: |0.5| <= 1 gives 0.
      {"L1 absorbs small gradient", params(1, 1, 0), {0.5, 3}, 0.0f, 0.0f},
      // T = -4 + 1 = -3: weight 3 / 4, gain 9 / 4.
      {"L1 shrinks gradient", params(1, 1, 0), {-4, 3}, 0.75f, 2.25f},
      {"L1 positive side", params(1, 1, 0), {4, 3}, -0.75f, 2.25f},
      // Capped weight 0.5; gain -(0 + ((3 + 1) * 0.5 * 0.5 + (-8) * 0.5)) = 3.
      {"max_delta_step caps", params(0, 1, 0.5f), {-4, 3}, 0.5f, 3.0f},
      {"max_delta_step caps negative", params(0, 1, 0.5f), {4, 3}, -0.5f, 3.0f},
      // Raw 0.75 capped to 0.5: -((1 + 1) * 0.5 + (4 * 0.5 * 0.5 + (-8) * 0.5)) = 2.
      {"max_delta_step with L1", params(1, 1, 0.5f), {-4, 3}, 0.5f, 2.0f},
      // Under the cap the weight passes; the gain still takes the capped form.
      {"max_delta_step not reached", params(0, 1, 2.0f), {-4, 3}, 1.0f, 4.0f},
      {"zero hessian", params(0, 1, 0), {-4, 0}, 0.0f, 0.0f},
      {"negative hessian", params(0, 1, 0.5f), {-4, -1}, 0.0f, 0.0f},
      // lambda 0: -(-1) / 0.5 = 2; 1 / 0.5 = 2.
      {"no regularisation", params(0, 0, 0), {-1, 0.5}, 2.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float w = unclamped_weight(c.p, c.s);
    EXPECT_EQ(w, c.weight);
    EXPECT_EQ(node_gain(c.p, c.s, w), c.gain);
  }
}

TEST(NodeWeightAndGain, NaNInputs) {
  const TrainParam p = params(0, 1, 0);
  // A NaN hessian is not "<= 0", so it reaches the division.
  EXPECT_TRUE(std::isnan(unclamped_weight(p, {1.0, kNaN64})));
  EXPECT_TRUE(std::isnan(node_gain(p, {1.0, kNaN64}, 0.0f)));
  // A NaN cap counts as set but never caps; the gain takes the capped form.
  TrainParam nan_cap = params(0, 1, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(unclamped_weight(nan_cap, {-4, 3}), 1.0f);
  EXPECT_EQ(node_gain(nan_cap, {-4, 3}, 1.0f), -(4.0f - 8.0f));
}

// The gain squares |G| shrunk by alpha; it must equal the square of the signed soft threshold
// bit for bit, also where the shrinking rounds and on the edges of the dead zone.
TEST(NodeWeightAndGain, GainMatchesSquaredSoftThreshold) {
  const double inf = std::numeric_limits<double>::infinity();
  const double grads[] = {0.1, 0.3, 1.0 / 3.0, 0.7, 1.0, 1.0 + 1e-12, 2.5, 1e300, inf, 0.0, kNaN64};
  for (const float alpha : {0.0f, 0.3f, 1.0f}) {
    const TrainParam p = params(alpha, 1, 0);
    for (const double magnitude : grads) {
      for (const double g : {magnitude, -magnitude}) {
        SCOPED_TRACE(testing::Message() << "alpha " << alpha << " g " << g);
        const double t = soft_threshold(g, alpha);
        const float expected = static_cast<float>(t * t) / static_cast<float>(2.0 + 1.0);
        EXPECT_EQ(node_gain(p, {g, 2.0}, 0.0f), expected);
      }
    }
  }
}

TEST(SplitEvaluator, SplitGainAndRejections) {
  const SplitEvaluator eval({}, 3);
  struct Case {
    const char* name;
    TrainParam p;
    GradStats left;
    GradStats right;
    float gain;
  };
  const Case cases[] = {
      {"16/4 + 4/2", params(0, 1, 0), {-4, 3}, {2, 1}, 6.0f},
      {"empty left", params(0, 1, 0), {-4, 0}, {2, 1}, -kInf},
      {"negative right", params(0, 1, 0), {-4, 3}, {2, -1}, -kInf},
      {"NaN right hessian", params(0, 1, 0), {-4, 3}, {2, kNaN64}, -kInf},
      {"left below min_child_weight", params(0, 1, 0, 3.5f), {-4, 3}, {2, 4}, -kInf},
      {"right below min_child_weight", params(0, 1, 0, 1.5f), {-4, 3}, {2, 1}, -kInf},
      {"both at min_child_weight", params(0, 1, 0, 1.0f), {-4, 3}, {2, 1}, 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval.calc_split_gain(0, 1, c.p, c.left, c.right), c.gain);
  }
}

TEST(SplitEvaluator, MonotoneDirectionTest) {
  const TrainParam p = params(0, 1, 0);
  // wL = 1, wR = 0.5; gain 16/4 + 1/2.
  const GradStats left{-4, 3};
  const GradStats right{-1, 1};
  struct Case {
    MC code;
    float gain;
  };
  const Case cases[] = {{MC::Increasing, -kInf}, {MC::None, 4.5f}, {MC::Decreasing, 4.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const std::vector<MC> codes = {MC::Increasing, c.code};
    const SplitEvaluator eval(codes, 2);
    EXPECT_EQ(eval.calc_split_gain(0, 1, p, left, right), c.gain);
    // Swapping the sides flips which direction is violated.
    const float swapped = eval.calc_split_gain(0, 1, p, right, left);
    EXPECT_EQ(swapped, c.code == MC::Decreasing ? -kInf : 4.5f);
  }
}

TEST(SplitEvaluator, MonotoneCodesAreCutOrPadded) {
  struct Case {
    const char* name;
    std::vector<MC> codes;
    uint64_t features;
    std::vector<int32_t> monotone;
    bool has_monotone;
  };
  const Case cases[] = {
      {"no codes", {}, 2, {0, 0}, false},
      {"all none", {MC::None, MC::None}, 2, {0, 0}, false},
      {"constraint cut away", {MC::None, MC::None, MC::Increasing}, 2, {0, 0}, false},
      {"padded", {MC::Decreasing}, 3, {-1, 0, 0}, true},
      {"one increasing", {MC::None, MC::Increasing}, 2, {0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitEvaluator eval(c.codes, c.features);
    EXPECT_EQ(std::vector<int32_t>(eval.monotone().begin(), eval.monotone().end()), c.monotone);
    EXPECT_EQ(eval.has_monotone(), c.has_monotone);
    const size_t bounds = c.has_monotone ? 256 : 0;
    EXPECT_EQ(eval.lower_bounds().size(), bounds);
    EXPECT_EQ(eval.upper_bounds().size(), bounds);
  }
}

TEST(SplitEvaluator, AddSplitNarrowsChildBoundsAtTheMean) {
  const std::vector<MC> codes = {MC::None, MC::Increasing, MC::Decreasing};
  SplitEvaluator eval(codes, 3);
  eval.add_split(0, 1, 2, 1, -1.0f, 3.0f);
  EXPECT_EQ(eval.lower_bounds()[1], kUnboundedLower);
  EXPECT_EQ(eval.upper_bounds()[1], 1.0f);
  EXPECT_EQ(eval.lower_bounds()[2], 1.0f);
  EXPECT_EQ(eval.upper_bounds()[2], kUnboundedUpper);

  // Below node 2, a decreasing split inherits [1, max) and splits it at (4 + 2) / 2.
  eval.add_split(2, 3, 4, 2, 4.0f, 2.0f);
  EXPECT_EQ(eval.lower_bounds()[3], 3.0f);
  EXPECT_EQ(eval.upper_bounds()[3], kUnboundedUpper);
  EXPECT_EQ(eval.lower_bounds()[4], 1.0f);
  EXPECT_EQ(eval.upper_bounds()[4], 3.0f);

  // An unconstrained feature passes the parent's bounds on unchanged.
  eval.add_split(1, 5, 6, 0, 0.0f, 0.5f);
  for (uint64_t c : {5u, 6u}) {
    EXPECT_EQ(eval.lower_bounds()[c], kUnboundedLower);
    EXPECT_EQ(eval.upper_bounds()[c], 1.0f);
  }

  // Weights are clamped to the node's bounds, also a weight of 0 from an empty hessian.
  const TrainParam p = params(0, 1, 0);
  EXPECT_EQ(eval.calc_weight(p, 1, {-8, 1}), 1.0f);  // raw 4
  EXPECT_EQ(eval.calc_weight(p, 1, {8, 1}), -4.0f);  // within bounds
  EXPECT_EQ(eval.calc_weight(p, 4, {8, 1}), 1.0f);   // raw -4, raised to 1
  EXPECT_EQ(eval.calc_weight(p, 4, {0, 0}), 1.0f);   // 0 raised to 1
  EXPECT_EQ(eval.calc_weight(p, 3, {-8, 1}), 4.0f);  // inside [3, max)
  EXPECT_EQ(unclamped_weight(p, {8, 1}), -4.0f);

  // At node 1 the raw side weights 4 > 2 would fail the increasing test; clamped to node 1's
  // upper bound they are equal, so the split is kept with gain 64/2 + 16/2.
  EXPECT_EQ(eval.calc_split_gain(1, 1, p, {-8, 1}, {-4, 1}), 32.0f + 8.0f);
}

TEST(SplitEvaluator, BoundsGrowAndReset) {
  const std::vector<MC> codes = {MC::Increasing};
  SplitEvaluator eval(codes, 1);
  eval.add_split(0, 300, 301, 0, 0.0f, 2.0f);
  ASSERT_EQ(eval.lower_bounds().size(), 603u);
  ASSERT_EQ(eval.upper_bounds().size(), 603u);
  EXPECT_EQ(eval.upper_bounds()[300], 1.0f);
  EXPECT_EQ(eval.lower_bounds()[301], 1.0f);
  EXPECT_EQ(eval.lower_bounds()[602], kUnboundedLower);
  eval.reset_bounds();
  EXPECT_EQ(eval.lower_bounds().size(), 603u);
  for (float b : eval.lower_bounds()) EXPECT_EQ(b, kUnboundedLower);
  for (float b : eval.upper_bounds()) EXPECT_EQ(b, kUnboundedUpper);
}

TEST(SplitEvaluator, WithoutConstraintsAddSplitDoesNothing) {
  SplitEvaluator eval({}, 4);
  eval.add_split(0, 1000, 1001, 2, 1.0f, -1.0f);
  EXPECT_TRUE(eval.lower_bounds().empty());
  // Any node id is fine: nothing is clamped.
  EXPECT_EQ(eval.calc_weight(params(0, 1, 0), 5000, {-4, 3}), 1.0f);
}

TEST(SplitEvaluatorDeathTest, BrokenBoundsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<MC> codes = {MC::Increasing};
  const TrainParam p = params(0, 1, 0);
  SplitEvaluator nan_bounds(codes, 1);
  // NaN weights (from NaN gradients) put NaN bounds on the children.
  nan_bounds.add_split(0, 1, 2, 0, std::nanf(""), 1.0f);
  EXPECT_DEATH(nan_bounds.calc_weight(p, 2, {-4, 3}), "monotone bounds");
  SplitEvaluator inverted(codes, 1);
  // A child's mean below its inherited lower bound inverts the grandchild's range.
  inverted.add_split(0, 1, 2, 0, 0.0f, 4.0f);     // node 2: [2, max)
  inverted.add_split(2, 3, 4, 0, -10.0f, -6.0f);  // node 3: [2, -8]
  EXPECT_DEATH(inverted.calc_weight(p, 3, {-4, 3}), "monotone bounds");
  SplitEvaluator small(codes, 1);
  EXPECT_DEATH(small.calc_weight(p, 256, {-4, 3}), "out of range");
}

}  // namespace
}  // namespace kestrum
