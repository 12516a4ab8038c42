// The shared base-score and scale estimators, on hand-computed sums.
#include "kestrum/objective/estimators.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"

namespace kestrum {
namespace {

// Hands back fixed pairs and records the margins it was asked about.
class FixedGradient final : public Objective {
 public:
  explicit FixedGradient(std::vector<GradientPair> pairs) : pairs_(std::move(pairs)) {}

  std::string_view name() const override { return "fixed"; }
  // Records the margins and the iteration it was called with, ignores the labels, and replaces out
  // wholesale with the fixed pairs.
  void get_gradient(std::span<const float> margins, const MetaInfo&, uint32_t iteration,
                    std::vector<GradientPair>& out) override {
    seen_margins.assign(margins.begin(), margins.end());
    seen_iteration = iteration;
    out = pairs_;
  }
  void pred_transform(std::vector<float>&) const override {}
  std::vector<float> init_estimation(const MetaInfo&) override { return {}; }
  std::string default_metric() const override { return "rmse"; }

  std::vector<float> seen_margins;
  // Starts at 99, so a recorded 0 shows that get_gradient really ran.
  uint32_t seen_iteration = 99;

 private:
  std::vector<GradientPair> pairs_;
};

// Each output gets its own weighted label mean. Output j reads label column j, or the last column
// once j runs past it. No rows, or all weights zero, gives k zeros. With weights, (1·1 + 3·3) / 4
// = 2.5.
TEST(FitInterceptGlmLike, WeightedLabelMeanPerOutput) {
  struct Case {
    const char* name;
    MetaInfo info;
    size_t k;
    std::vector<float> expected;
  };
  const Case kCases[] = {
      {"no rows", make_info({}), 2, {0.0f, 0.0f}},
      {"unweighted mean", make_info({1, 2, 3, 4}), 1, {2.5f}},
      {"weighted mean", make_info({1, 3}, 1, std::vector<float>{1, 3}), 1, {2.5f}},
      {"all weights zero", make_info({1, 3}, 1, std::vector<float>{0, 0}), 2, {0.0f, 0.0f}},
      // Rows (1, 10) and (3, 20); the third output reads the last column.
      {"columns per output", make_info({1, 10, 3, 20}, 2), 3, {2.0f, 15.0f, 15.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_intercept_glm_like(c.info, c.k), c.expected);
  }
}

TEST(FitInterceptGlmLike, NaNWeightTotalGivesNaN) {
  // A NaN in the weights makes the total NaN, and the result stays NaN instead of taking the
  // zero-weight fallback.
  const auto out = fit_intercept_glm_like(make_info({1, 3}, 1, std::vector<float>{kNaN, 1}), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(out[0]));
}

// Two rows of two outputs: output 0 sums to (4, 2), output 1 to (0.5, 2e-7).
std::vector<GradientPair> two_by_two_pairs() {
  // The pairs are row-major, so indices 0 and 2 belong to output 0 and indices 1 and 3 to output
  // 1.
  return {{1.0f, 0.5f}, {0.2f, 1e-7f}, {3.0f, 1.5f}, {0.3f, 1e-7f}};
}

// Output 0 takes −G/H = −4/2 = −2. The objective must have been asked about a zero margin for each
// row and output, at iteration 0.
TEST(FitInterceptNewton, FromMarginZero) {
  FixedGradient objective(two_by_two_pairs());
  const MetaInfo info = make_info({0, 0, 0, 0}, 2);
  // -G/H for output 0; output 1's hessians are below the floor.
  EXPECT_EQ(fit_intercept_newton(objective, info), (std::vector<float>{-2.0f, 0.0f}));
  EXPECT_EQ(objective.seen_margins, (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(objective.seen_iteration, 0u);
}

// The start vector is repeated per row, giving margins {1, 2, 1, 2}. Output 0 becomes 1 + (−2) =
// −1, and output 1 keeps its start value 2 because its step is skipped.
TEST(FitInterceptNewton, FromStartVector) {
  FixedGradient objective(two_by_two_pairs());
  const MetaInfo info = make_info({0, 0, 0, 0}, 2);
  EXPECT_EQ(fit_intercept_newton(objective, info, {1.0f, 2.0f}), (std::vector<float>{-1.0f, 2.0f}));
  EXPECT_EQ(objective.seen_margins, (std::vector<float>{1, 2, 1, 2}));
}

// A NaN hessian sum gives NaN when starting from zero, but leaves a given start value, 5,
// unchanged.
TEST(FitInterceptNewton, NaNHessianSum) {
  FixedGradient from_zero({{1.0f, kNaN}});
  const MetaInfo info = make_info({0});
  const auto zero_form = fit_intercept_newton(from_zero, info);
  ASSERT_EQ(zero_form.size(), 1u);
  EXPECT_TRUE(std::isnan(zero_form[0]));

  FixedGradient from_start({{1.0f, kNaN}});
  EXPECT_EQ(fit_intercept_newton(from_start, info, {5.0f}), (std::vector<float>{5.0f}));
}

// With no rows, the result is zeros, or the start vector as given.
TEST(FitInterceptNewton, NoRows) {
  FixedGradient objective({});
  const MetaInfo info = make_info({}, 2);
  EXPECT_EQ(fit_intercept_newton(objective, info), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(fit_intercept_newton(objective, info, {3.0f, 4.0f}), (std::vector<float>{3.0f, 4.0f}));
}

// The expected values fit (weighted mean of √|margin − label|)². Unweighted, the roots 1 and 2
// give 1.5² = 2.25. With weights 3 and 1, (3 + 2) / 4 = 1.25 gives 1.5625. The two-column output 1
// gives 3.75² = 14.0625 per output and 3.25² = 10.5625 from the first column.
TEST(SmoothingScale, SquaredMeanOfRootResiduals) {
  struct Case {
    const char* name;
    MetaInfo info;
    std::vector<float> margins;
    size_t k;
    LabelColumn rule;
    std::vector<float> expected;
  };
  // Two-column fixture: labels (0, 10) per row; residual roots per output:
  // output 0: 1, 2; output 1: per-output 4.5, 3, first-column 5.5, 1.
  const MetaInfo two_columns = make_info({0, 10, 0, 10}, 2);
  const std::vector<float> two_column_margins = {1, 30.25f, 4, 1};
  const Case kCases[] = {
      {"unweighted", make_info({0, 1}), {1, 5}, 1, LabelColumn::PerOutput, {2.25f}},
      {"weighted",
       make_info({0, 1}, 1, std::vector<float>{3, 1}),
       {1, 5},
       1,
       LabelColumn::PerOutput,
       {1.5625f}},
      {"all weights zero",
       make_info({0, 1}, 1, std::vector<float>{0, 0}),
       {1, 5},
       1,
       LabelColumn::PerOutput,
       {0.0f}},
      {"margins equal labels", make_info({2, -3}), {2, -3}, 1, LabelColumn::PerOutput, {0.0f}},
      {"no rows", make_info({}), {}, 2, LabelColumn::First, {0.0f, 0.0f}},
      {"per-output column",
       two_columns,
       two_column_margins,
       2,
       LabelColumn::PerOutput,
       {2.25f, 14.0625f}},
      {"first column", two_columns, two_column_margins, 2, LabelColumn::First, {2.25f, 10.5625f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every expected value is an exact binary fraction, so exact equality holds.
    EXPECT_EQ(smoothing_scale(c.margins, c.info, c.k, c.rule), c.expected);
  }
}

}  // namespace
}  // namespace kestrum
