// Gradients, transforms, label checks and base scores of binary:logitraw, binary:hinge and the
// two softmax selectors, on small hand-worked fixtures.
#include "kestrum/objective/classification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/expect.h"
#include "fixtures/meta_info.h"
#include "fixtures/special_values.h"
#include "objective_fixture.h"

namespace kestrum {
namespace {

using objective_fixture::gradients;

// Equals std::numeric_limits<float>::min(), the smallest positive normal float; the hinge cases
// below expect it as the hessian of every row outside the hinge.
constexpr float kTinyNormal = 1.1754944e-38f;

// The sizes are checked with ASSERT first, so a length mismatch stops the helper before any
// out-of-range index is read. EXPECT_FLOAT_EQ allows a few ULPs, and SCOPED_TRACE tags each
// failure with its index.
void expect_pairs(const std::vector<GradientPair>& got, const std::vector<GradientPair>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(got[i].grad, want[i].grad);
    EXPECT_FLOAT_EQ(got[i].hess, want[i].hess);
  }
}

// At margin 0 the sigmoid is 0.5, so the gradient is w·(0.5 − y) and the hessian is w·0.25. Here w
// is the row weight, times scale_pos_weight only when the label is exactly 1. For example, label 1
// with scale 2 gives (−0.5·2, 0.25·2) = (−1, 0.5).
TEST(LogitRaw, GradientsWeightPositivesAndFloorTheHessian) {
  struct Case {
    const char* name;
    float scale_pos_weight;
    std::vector<float> margins;
    MetaInfo info;
    std::vector<GradientPair> want;
  };
  // At margin 100 the float sigmoid rounds to 1, so both p − y and p(1 − p) are 0, and the hessian
  // comes out as the 1e-16 floor rather than zero.
  const Case cases[] = {
      {"positive label is scaled", 2.0f, {0.0f}, make_info({1.0f}), {{-1.0f, 0.5f}}},
      {"negative label is not", 2.0f, {0.0f}, make_info({0.0f}), {{0.5f, 0.25f}}},
      {"only an exact 1 is scaled", 2.0f, {0.0f}, make_info({0.5f}), {{0.0f, 0.25f}}},
      {"row weight", 1.0f, {0.0f}, make_info({0.0f}, 1, std::vector{3.0f}), {{1.5f, 0.75f}}},
      {"saturated margin keeps the floor", 1.0f, {100.0f}, make_info({1.0f}), {{0.0f, 1e-16f}}},
      // With two labels per row, predictions 0 and 1 share row 0's weight.
      {"weight per row of targets",
       1.0f,
       {0.0f, 0.0f, 0.0f, 0.0f},
       make_info({0.0f, 0.0f, 0.0f, 0.0f}, 2, std::vector{2.0f, 3.0f}),
       {{1.0f, 0.5f}, {1.0f, 0.5f}, {1.5f, 0.75f}, {1.5f, 0.75f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh objective per case, so a scale_pos_weight from one case cannot leak into the next.
    auto objective = make_logit_raw(c.scale_pos_weight);
    expect_pairs(gradients(*objective, c.margins, c.info), c.want);
  }
}

// logitraw leaves margins untouched in both pred_transform and eval_transform, and its base score
// is a single Newton step taken from margin 0.
TEST(LogitRaw, KeepsMarginsAndEstimatesARawMargin) {
  auto objective = make_logit_raw(1.0f);
  EXPECT_EQ(objective->name(), "binary:logitraw");
  EXPECT_EQ(objective->default_metric(), "logloss");
  EXPECT_FALSE(objective->has_constant_hessian());
  std::vector<float> predictions{-2.0f, 0.0f, 3.5f};
  // Both transforms run on the same vector in turn, so the comparison below checks that their
  // composition is the identity too.
  objective->pred_transform(predictions);
  objective->eval_transform(predictions);
  EXPECT_EQ(predictions, (std::vector{-2.0f, 0.0f, 3.5f}));

  // G = 3 × (0.5 − 1) + 0.5 = −1, H = 4 × 0.25 = 1: the step is 1, used as a margin.
  EXPECT_EQ(objective->init_estimation(make_info({1.0f, 1.0f, 1.0f, 0.0f})), (std::vector{1.0f}));
  // G = 2 × (−0.5) + 0.5 = −0.5, H = 2 × 0.25 + 0.25 = 0.75.
  auto scaled = make_logit_raw(2.0f);
  const std::vector<float> base = scaled->init_estimation(make_info({1.0f, 0.0f}));
  // One output group gives exactly one base value.
  ASSERT_EQ(base.size(), 1u);
  // The step is −G/H = 0.5 / 0.75 = 2/3, which is not exact in float, hence EXPECT_FLOAT_EQ rather
  // than EXPECT_EQ.
  EXPECT_FLOAT_EQ(base[0], 2.0f / 3.0f);
}

// The expected pairs fit labels mapped to y = ±1. Inside the hinge, y·margin < 1, the pair is
// (−y·w, w); otherwise it is (0, kTinyNormal). A margin of exactly 1 and a NaN margin both land
// outside, and weight 5 does not touch the outside hessian.
TEST(BinaryHinge, GradientsInsideAndOutsideTheHinge) {
  struct Case {
    const char* name;
    float margin;
    float label;
    float weight;
    GradientPair want;
  };
  const Case cases[] = {
      {"positive inside", 0.5f, 1.0f, 1.0f, {-1.0f, 1.0f}},
      {"negative inside", 0.5f, 0.0f, 1.0f, {1.0f, 1.0f}},
      {"weighted inside", 0.5f, 0.0f, 2.0f, {2.0f, 2.0f}},
      {"positive outside", 2.0f, 1.0f, 1.0f, {0.0f, kTinyNormal}},
      {"negative outside", -2.0f, 0.0f, 1.0f, {0.0f, kTinyNormal}},
      {"at the hinge is outside", 1.0f, 1.0f, 1.0f, {0.0f, kTinyNormal}},
      {"outside is not weighted", 2.0f, 1.0f, 5.0f, {0.0f, kTinyNormal}},
      {"NaN margin is outside", kNaN, 1.0f, 1.0f, {0.0f, kTinyNormal}},
  };
  auto objective = make_binary_hinge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetaInfo info = make_info({c.label}, 1, std::vector{c.weight});
    const std::vector<GradientPair> got = gradients(*objective, {c.margin}, info);
    ASSERT_EQ(got.size(), 1u);
    // Exact comparison works because every expected pair is exactly representable.
    EXPECT_EQ(got[0], c.want);
  }
}

// Predictions map a margin above 0 to 1 and everything else, including 0 and NaN, to 0;
// eval_transform applies the same cut.
TEST(BinaryHinge, PredictsZeroOrOne) {
  auto objective = make_binary_hinge();
  EXPECT_EQ(objective->name(), "binary:hinge");
  EXPECT_EQ(objective->default_metric(), "error");
  std::vector<float> predictions{-1.0f, 0.0f, 0.5f, kNaN, 7.0f};
  objective->pred_transform(predictions);
  EXPECT_EQ(predictions, (std::vector{0.0f, 0.0f, 1.0f, 0.0f, 1.0f}));
  std::vector<float> evaluated{-0.5f, 0.25f};
  objective->eval_transform(evaluated);
  EXPECT_EQ(evaluated, (std::vector{0.0f, 1.0f}));
}

// With labels read as ±1, a positive weighted mean gives base score 1, and a zero mean or zero
// total weight gives 0. Weights 3 and 1 give (3 − 1) / 4 = 0.5, so 1.
TEST(BinaryHinge, BaseScoreIsTheSignOfTheWeightedMean) {
  struct Case {
    const char* name;
    MetaInfo info;
    float want;
  };
  const Case cases[] = {
      {"mostly positive", make_info({1.0f, 1.0f, 0.0f}), 1.0f},
      {"balanced", make_info({1.0f, 0.0f}), 0.0f},
      {"weights tip it", make_info({1.0f, 0.0f}, 1, std::vector{3.0f, 1.0f}), 1.0f},
      {"zero weights", make_info({1.0f, 1.0f}, 1, std::vector{0.0f, 0.0f}), 0.0f},
  };
  auto objective = make_binary_hinge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(objective->init_estimation(c.info), (std::vector{c.want}));
  }
}

// A fractional label such as 0.5 passes the check. With several bad labels, only the first in row
// order is reported: 1.5 comes before −1. NaN fails the range test and is printed as "NaN".
TEST(BinaryLabels, MustLieInTheUnitInterval) {
  struct Case {
    const char* name;
    bool hinge;
    std::vector<float> labels;
    std::string want;
  };
  const Case cases[] = {
      {"logitraw accepts 0 and 1", false, {0.0f, 1.0f, 0.5f}, "<success>"},
      {"logitraw above 1",
       false,
       {0.0f, 1.5f, -1.0f},
       "objective: `binary:logitraw`: label must be in [0, 1] for logistic regression, got label "
       "1.5"},
      {"logitraw NaN",
       false,
       {kNaN},
       "objective: `binary:logitraw`: label must be in [0, 1] for logistic regression, got label "
       "NaN"},
      {"hinge below 0",
       true,
       {1.0f, -1.0f},
       "objective: `binary:hinge`: label must be in [0, 1] for hinge loss, got label -1"},
      {"hinge accepts 0 and 1", true, {1.0f, 0.0f}, "<success>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objective = c.hinge ? make_binary_hinge() : make_logit_raw(1.0f);
    // Accepted cases expect invalid_parameter to return the text "<success>".
    EXPECT_EQ(invalid_parameter(objective->validate_data(make_info(c.labels))), c.want);
  }
}

// The expected pairs fit g = w·(p_k − [k = label]) and h = max(w·2p_k(1 − p_k), 1e-16), with p the
// softmax of the row. With two weighted rows at margin 0, p = 0.5, so row 0 (weight 2, label 1)
// gives class 0 (1, 1) and class 1 (−1, 1).
TEST(SoftmaxMultiClass, GradientsPerRowAndClass) {
  struct Case {
    const char* name;
    uint32_t num_class;
    std::vector<float> margins;
    MetaInfo info;
    std::vector<GradientPair> want;
  };
  // Three equal margins give p = 1/3 for each class.
  const float third = 1.0f / 3.0f;
  const float hess_third = 4.0f / 9.0f;  // 2p(1 − p) at p = 1/3
  const Case cases[] = {
      {"equal margins",
       3,
       {1.0f, 1.0f, 1.0f},
       make_info({2.0f}),
       {{third, hess_third}, {third, hess_third}, {-2.0f / 3.0f, hess_third}}},
      {"two weighted rows",
       2,
       {0.0f, 0.0f, 0.0f, 0.0f},
       make_info({1.0f, 0.0f}, 1, std::vector{2.0f, 1.0f}),
       {{1.0f, 1.0f}, {-1.0f, 1.0f}, {-0.5f, 0.5f}, {0.5f, 0.5f}}},
      {"large margins are shifted, hessians floored",
       2,
       {1000.0f, 0.0f},
       make_info({0.0f}),
       {{0.0f, 1e-16f}, {0.0f, 1e-16f}}},
      {"a fractional label matches no class",
       2,
       {0.0f, 0.0f},
       make_info({0.5f}),
       {{0.5f, 0.5f}, {0.5f, 0.5f}}},
      {"weight 0 still gets the hessian floor",
       2,
       {0.0f, 0.0f},
       make_info({1.0f}, 1, std::vector{0.0f}),
       {{0.0f, 1e-16f}, {0.0f, 1e-16f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the output-probability flag; these gradient cases run it set.
    auto objective = make_softmax_multiclass(c.num_class, true);
    expect_pairs(gradients(*objective, c.margins, c.info), c.want);
  }
}

// multi:softmax predicts one class index per full row of num_class margins. A NaN or −inf margin
// never beats another value, and class 0 is the fallback when nothing wins. The output length is
// size / num_class, rounded down: the 3 margins with 2 classes give 1 row, and 2 margins with 3
// classes give none.
TEST(SoftmaxMultiClass, SoftmaxPredictsOneClassPerRow) {
  struct Case {
    const char* name;
    uint32_t num_class;
    std::vector<float> margins;
    std::vector<float> want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"ties keep the lowest class", 3, {0.2f, 0.5f, 0.5f}, {1.0f}},
      {"NaN never wins", 3, {kNaN, kNaN, kNaN}, {0.0f}},
      {"NaN among numbers", 3, {kNaN, -1.0f, kNaN}, {1.0f}},
      {"minus infinity never wins", 2, {-inf, -inf}, {0.0f}},
      {"two rows", 3, {0.0f, 0.0f, 3.0f, 5.0f, 1.0f, 2.0f}, {2.0f, 0.0f}},
      {"an incomplete row is dropped", 2, {1.0f, 2.0f, 9.0f}, {1.0f}},
      {"shorter than one row", 3, {1.0f, 2.0f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // false selects multi:softmax, whose prediction is the class index rather than probabilities.
    auto objective = make_softmax_multiclass(c.num_class, false);
    std::vector<float> predictions = c.margins;
    objective->pred_transform(predictions);
    EXPECT_EQ(predictions, c.want);
  }
}

TEST(SoftmaxMultiClass, ProbabilitiesKeepTheLength) {
  // 0, ln 3 gives 1/4, 3/4; the trailing single value forms a group of its own.
  const std::vector<float> margins{0.0f, 0.0f, 0.0f, std::log(3.0f), 5.0f};
  const std::vector<float> want{0.5f, 0.5f, 0.25f, 0.75f, 1.0f};
  // eval_transform gives probabilities whether or not the flag is set.
  for (const bool output_prob : {false, true}) {
    SCOPED_TRACE(output_prob);
    auto objective = make_softmax_multiclass(2, output_prob);
    std::vector<float> evaluated = margins;
    objective->eval_transform(evaluated);
    ASSERT_EQ(evaluated.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(evaluated[i], want[i]);
  }
  // Unlike multi:softmax, multi:softprob's pred_transform also gives probabilities and keeps the
  // full length.
  auto softprob = make_softmax_multiclass(2, true);
  std::vector<float> predicted = margins;
  softprob->pred_transform(predicted);
  ASSERT_EQ(predicted.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(predicted[i], want[i]);
}

TEST(SoftmaxMultiClass, NamesAndOutputGroups) {
  auto softmax = make_softmax_multiclass(4, false);
  auto softprob = make_softmax_multiclass(4, true);
  EXPECT_EQ(softmax->name(), "multi:softmax");
  EXPECT_EQ(softprob->name(), "multi:softprob");
  EXPECT_EQ(softmax->default_metric(), "mlogloss");
  EXPECT_EQ(softprob->default_metric(), "mlogloss");
  // The group count is num_class, taken from construction; the one-row info does not change it.
  EXPECT_EQ(softmax->num_output_group(make_info({0.0f})), 4u);
  EXPECT_FALSE(softmax->has_constant_hessian());
}

// Labels must be integers in [0, 3) for num_class 3. −0.0 counts as class 0; the first bad label
// is reported, so 3 comes before 5. A second label column is rejected with a separate num_target
// message.
TEST(SoftmaxMultiClass, LabelsAreWholeClassNumbers) {
  struct Case {
    const char* name;
    MetaInfo info;
    std::string want;
  };
  const Case cases[] = {
      {"valid, with negative zero", make_info({0.0f, -0.0f, 2.0f}), "<success>"},
      {"class count itself", make_info({1.0f, 3.0f, 5.0f}),
       "objective: `multi:softmax`: label must be a whole number in [0, num_class), got label 3"},
      {"fraction", make_info({1.5f}),
       "objective: `multi:softmax`: label must be a whole number in [0, num_class), got label "
       "1.5"},
      {"negative", make_info({-1.0f}),
       "objective: `multi:softmax`: label must be a whole number in [0, num_class), got label -1"},
      {"NaN", make_info({kNaN}),
       "objective: `multi:softmax`: label must be a whole number in [0, num_class), got label "
       "NaN"},
      {"two labels per row", make_info({0.0f, 1.0f}, 2),
       "num_target: multi-class multi-label is not supported; give one label per row"},
  };
  auto objective = make_softmax_multiclass(3, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_parameter(objective->validate_data(c.info)), c.want);
  }
}

// The expected values fit this rule: each class's weighted frequency, floored at 1e-6, is logged,
// and then the mean of the logs is subtracted. In the first case the logs ln(2/3), ln(1/3) and
// ln(1e-6) average about −5.1065. Zero total weight and no rows both give all zeros.
TEST(SoftmaxMultiClass, BaseScoreIsCentredLogFrequencies) {
  struct Case {
    const char* name;
    uint32_t num_class;
    MetaInfo info;
    std::vector<double> want;
  };
  // ln(2/3), ln(1/3) and ln(1e-6) less their mean.
  const double ln2_half = std::log(2.0) / 2.0;
  const Case cases[] = {
      {"missing class floored",
       3,
       make_info({0.0f, 0.0f, 1.0f}),
       {4.7010642102, 4.0079170296, -8.7089812397}},
      {"negative labels count as class 0",
       2,
       make_info({-1.0f, -1.0f, 1.0f}),
       {ln2_half, -ln2_half}},
      // Class 7 is out of range but its weight still counts: ln(0.5) and ln(1e-6), centred.
      {"out-of-range label", 2, make_info({0.0f, 7.0f}), {6.5611816856, -6.5611816856}},
      {"weighted",
       2,
       make_info({0.0f, 1.0f}, 1, std::vector{3.0f, 1.0f}),
       {std::log(3.0) / 2.0, -std::log(3.0) / 2.0}},
      {"zero weights", 2, make_info({0.0f, 1.0f}, 1, std::vector{0.0f, 0.0f}), {0.0, 0.0}},
      {"no rows", 3, make_info({}), {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objective = make_softmax_multiclass(c.num_class, false);
    const std::vector<float> got = objective->init_estimation(c.info);
    ASSERT_EQ(got.size(), c.want.size());
    // The objective returns floats and the expected values are doubles, so the tolerance is 1e-5.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-5);
  }
}

}  // namespace
}  // namespace kestrum
