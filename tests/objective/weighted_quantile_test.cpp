// weighted_quantile: interpolation, weighted walks and the total order of special values.
#include "kestrum/objective/weighted_quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Each case pins one result of weighted_quantile. Without weights the result interpolates between
// sorted neighbours at position alpha * (n - 1). For example, {10, 0, 20} sorts to 0, 10, 20, and
// alpha 0.25 gives position 0.5, halfway from 0 to 10, which is 5.
TEST(WeightedQuantile, Examples) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<std::vector<float>> weights;
    float alpha;
    float expected;
  };
  // Four unit weights total 4. At alpha 0.6 the target 2.4 is first passed at the third sorted
  // value, 3. At alpha 0.5 the running weight hits 2 exactly at the second value, and the result
  // is the midpoint of 2 and 3.
  const std::vector<float> unit = {1, 1, 1, 1};
  const Case kCases[] = {
      {"empty", {}, std::nullopt, 0.5f, 0.0f},
      {"median interpolates", {1, 2, 3, 4}, std::nullopt, 0.5f, 2.5f},
      {"alpha 0 is the minimum", {1, 2, 3, 4}, std::nullopt, 0.0f, 1.0f},
      {"alpha 1 is the maximum", {1, 2, 3, 4}, std::nullopt, 1.0f, 4.0f},
      {"input order does not matter", {3, 1, 4, 2}, std::nullopt, 0.5f, 2.5f},
      {"quarter interpolates", {10, 0, 20}, std::nullopt, 0.25f, 5.0f},
      {"weighted exact hit takes the midpoint", {1, 2, 3, 4}, unit, 0.5f, 2.5f},
      {"weighted passes the target", {1, 2, 3, 4}, unit, 0.6f, 3.0f},
      {"weighted alpha 1", {1, 2, 3, 4}, unit, 1.0f, 4.0f},
      {"weights follow their values", {4, 1, 3, 2}, std::vector<float>{0, 5, 0, 0}, 0.9f, 1.0f},
      {"all weights zero", {3, 1, 2}, std::vector<float>{0, 0, 0}, 0.5f, 1.0f},
      {"NaN weights never reach the target",
       {3, 1, 2},
       std::vector<float>{kNaN, kNaN, kNaN},
       0.5f,
       3.0f},
      // Sorted 1, 5, inf, NaN: the running weight passes 2.4 at inf.
      {"positive NaN sorts after inf", {kNaN, 5, kInf, 1}, unit, 0.6f, kInf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const float>> weights;
    // The span views the vector held by the case in kCases, which outlives the call. Unweighted
    // cases keep nullopt here.
    if (c.weights) weights = std::span<const float>(*c.weights);
    // EXPECT_EQ compares exactly, so no case here can expect NaN or tell -0 from +0; those
    // outcomes are checked in the next test.
    EXPECT_EQ(weighted_quantile(c.values, weights, c.alpha), c.expected);
  }
}

// Values sort by the total order of floats. Plain == cannot tell NaN from NaN or -0 from +0, so
// the results are checked with isnan and signbit.
TEST(WeightedQuantile, TotalOrderOfSpecialValues) {
  const std::vector<float> unit = {1, 1, 1, 1};
  // The largest value under the total order is the positive NaN.
  EXPECT_TRUE(std::isnan(weighted_quantile(std::vector<float>{kNaN, 5, kInf, 1}, unit, 1.0f)));
  // A negative NaN sorts before -inf.
  const float lowest =
      weighted_quantile(std::vector<float>{2, -kNaN, -kInf}, std::vector<float>{1, 1, 1}, 0.2f);
  // Three unit weights with alpha 0.2 give a target of 0.6, which the first sorted value passes,
  // so the result is that first value.
  EXPECT_TRUE(std::isnan(lowest));
  EXPECT_TRUE(std::signbit(lowest));
  // -0 sorts before +0.
  const float zero =
      weighted_quantile(std::vector<float>{0.0f, -0.0f}, std::vector<float>{1, 1}, 0.25f);
  // Two unit weights with alpha 0.25 give a target of 0.5, passed at the first sorted value. This
  // check holds for either zero, since -0 == +0, so the signbit check below tells them apart.
  EXPECT_EQ(zero, 0.0f);
  EXPECT_TRUE(std::signbit(zero));
}

}  // namespace
}  // namespace kestrum
