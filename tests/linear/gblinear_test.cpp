// The linear booster's iteration worked by hand, its convergence test, group changes, margin
// prediction, continuation and thread-count independence.
#include "kestrum/linear/gblinear.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixtures/expect.h"
#include "kestrum/rng.h"
#include "linear_fixture.h"

namespace kestrum {
namespace {

// This leaves every other parameter at its default, which is eta 0.5 by the hand-worked values
// below.
LinearBoosterParameters params(LinearUpdater updater = LinearUpdater::CoordDescent,
                               FeatureSelector selector = FeatureSelector::Cyclic) {
  LinearBoosterParameters p;
  p.updater = updater;
  p.feature_selector = selector;
  return p;
}

// Rows (1, 2), (2, -), (-, 1) with labels 1, 3, 2. From zero margins the bias step moves the
// bias to 1 (eta 0.5 of the Newton step 2) and leaves gradients 0, -2, -1 for the features.
struct Tiny {
  // Three rows of two columns in row-major order, with one missing cell in each of rows 1 and 2.
  DMatrix matrix = fixtures::dense_matrix({1, 2, 2, kMissing, kMissing, 1}, 2);
  std::vector<float> labels = {1, 3, 2};
};

// Both updaters must reproduce the same hand-derived weights and margins for each penalty setting.
TEST(GBLinear, OneIterationByHand) {
  struct Case {
    const char* name;
    float alpha, lambda;
    std::vector<float> row_weights;
    float w0, w1;
    std::vector<float> margins;
  };
  // Feature 0 sees G = -4, H = 5 and moves its rows' gradients before feature 1 is summed.
  const Case kCases[] = {
      {"plain", 0, 0, {}, 0.4f, 0.02f, {1.44f, 1.8f, 1.02f}},
      // alpha_n = 1.5: feature 0 steps -(-4 + 1.5) / 5; feature 1's step -(-0.5 + 1.5) / 5
      // would cross zero and stops there.
      {"l1", 0.5f, 0, {}, 0.25f, 0, {1.25f, 1.5f, 1}},
      // lambda_n = 3: H' = 8.
      {"l2", 0, 1, {}, 0.25f, 0.03125f, {1.3125f, 1.5f, 1.03125f}},
      {"l1 and l2", 0.5f, 1, {}, 0.15625f, 0, {1.15625f, 1.3125f, 1}},
      // Total weight 6 scales alpha to 1.5 against G = -8, H = 10.
      {"row weights scale the penalty", 0.25f, 0, {2, 2, 2}, 0.325f, 0, {1.325f, 1.65f, 1}},
  };
  // Each case runs under both updaters with a fresh Tiny, booster and rng, so no state carries
  // across.
  for (const Case& c : kCases) {
    for (const LinearUpdater updater : {LinearUpdater::CoordDescent, LinearUpdater::Shotgun}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << to_string(updater));
      Tiny t;
      if (!c.row_weights.empty()) {
        ASSERT_TRUE(t.matrix.set_weights(c.row_weights));
      }
      LinearBoosterParameters p = params(updater);
      p.alpha = c.alpha;
      p.lambda = c.lambda;
      GBLinear booster(p, 2);
      std::vector<float> margins(3, 0.0f);
      Mt19937 rng(0);
      // From zero margins the squared-error pairs are (-1, 1), (-3, 1) and (-2, 1). Row weights of
      // 2 double both parts, which gives G = -8 and H = 10 for feature 0.
      const auto gpair = fixtures::squared_error(margins, t.labels, c.row_weights);
      ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(rng, t.matrix, gpair, margins)));
      // The bias ends at 1 in every case: the penalties never touch it, and row weights scale its
      // G and H alike.
      EXPECT_FLOAT_EQ(booster.bias(0), 1.0f);
      EXPECT_FLOAT_EQ(booster.weight(0, 0), c.w0);
      EXPECT_FLOAT_EQ(booster.weight(1, 0), c.w1);
      for (size_t r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(margins[r], c.margins[r]) << "row " << r;
      // One do_boost call counts as exactly one round.
      EXPECT_EQ(booster.rounds(), 1u);
    }
  }
}

// Every pair has hessian -1, so every bias and feature sum skips all rows and each step is zero.
// Weights stay zero and the given margins come back untouched.
TEST(GBLinear, NegativeHessiansMoveNothing) {
  Tiny t;
  GBLinear booster(params(), 2);
  std::vector<float> margins = {0.25f, 0.5f, 0.75f};
  const std::vector<GradientPair> gpair(3, {-1, -1});
  Mt19937 rng(0);
  ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(rng, t.matrix, gpair, margins)));
  EXPECT_EQ(fixtures::values(booster.weights()), std::vector<float>(3, 0.0f));
  EXPECT_EQ(margins, (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

// With no rows and no pairs the call still succeeds and counts a round, and all 2 + 1 weights stay
// zero.
TEST(GBLinear, MatrixWithoutRowsOnlyCounts) {
  const DMatrix empty = fixtures::dense_matrix({}, 2);
  GBLinear booster(params(), 2);
  Mt19937 rng(0);
  std::vector<float> margins;
  ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(rng, empty, {}, margins)));
  EXPECT_EQ(fixtures::values(booster.weights()), std::vector<float>(3, 0.0f));
  EXPECT_EQ(booster.rounds(), 1u);
}

// The column types are checked both by configure and by do_boost. A refused boost changes no
// weight, no margin and no round count.
TEST(GBLinear, RefusesCategoricalColumns) {
  Tiny t;
  const FeatureType types[] = {FeatureType::Numerical, FeatureType::Categorical};
  ASSERT_TRUE(t.matrix.set_feature_types(types));
  GBLinear booster(params(), 2);
  const char* reason =
      "the `gblinear` booster has no categorical splits; mark every column numerical, or "
      "one-hot encode the categories yourself";
  EXPECT_TRUE(fixtures::FailsWith(booster.configure(t.matrix), "feature_types", reason));
  std::vector<float> margins(3, 0.0f);
  Mt19937 rng(0);
  const auto gpair = fixtures::squared_error(margins, t.labels);
  EXPECT_TRUE(fixtures::FailsWith(booster.do_boost(rng, t.matrix, gpair, margins), "feature_types",
                                  reason));
  EXPECT_EQ(booster.rounds(), 0u);
  EXPECT_EQ(fixtures::values(booster.weights()), std::vector<float>(3, 0.0f));
  EXPECT_EQ(margins, std::vector<float>(3, 0.0f));
}

TEST(GBLinear, ToleranceStopsUpdatesOnceWeightsSettle) {
  struct Case {
    const char* name;
    std::vector<float> labels;
    bool settles;  // the first iteration moves no weight by more than the tolerance
  };
  const Case kCases[] = {
      {"small first step", {0.01f, 0.03f, 0.02f}, true},
      {"large first step", {1, 3, 2}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tiny t;
    LinearBoosterParameters p = params();
    // At tolerance 0.1, labels near 0.02 give a first bias step near 0.01, well under it, while
    // labels 1 to 3 give a bias step of 1.
    p.tolerance = 0.1f;
    GBLinear booster(p, 2);
    Mt19937 rng(0);
    std::vector<float> margins(3, 0.0f);
    // Each step builds squared-error pairs from the current margins, which do_boost then moves in
    // place.
    auto step = [&](const std::vector<float>& labels) {
      const auto gpair = fixtures::squared_error(margins, labels);
      ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(rng, t.matrix, gpair, margins)));
    };
    step(c.labels);
    const std::vector<float> first = fixtures::values(booster.weights());
    const std::vector<float> first_margins = margins;
    EXPECT_NE(first, std::vector<float>(3, 0.0f)) << "the first iteration still updates";
    step(c.labels);
    // The second call judges the first iteration's largest change. Once converged, it returns
    // without moving weights.
    EXPECT_EQ(booster.converged(), c.settles);
    EXPECT_EQ(fixtures::values(booster.weights()) == first, c.settles);
    // Once set, the test holds against any later gradients.
    if (c.settles) {
      step({100, 300, 200});
      EXPECT_EQ(fixtures::values(booster.weights()), first);
      EXPECT_EQ(margins, first_margins);
    }
    // Converged calls still count as rounds: three calls in the settled case, two otherwise.
    EXPECT_EQ(booster.rounds(), c.settles ? 3u : 2u);
  }
}

TEST(GBLinear, OutputGroupCount) {
  Tiny t;
  GBLinear booster(params(), 2);
  // A group count of 0 is stored as 1.
  booster.set_num_output_group(0);
  EXPECT_EQ(booster.num_output_group(), 1u);
  fixtures::boost(booster, t.matrix, t.labels, 1);
  const std::vector<float> trained = fixtures::values(booster.weights());
  booster.set_num_output_group(1);
  EXPECT_EQ(fixtures::values(booster.weights()), trained) << "the current count keeps the weights";
  // A different count resets every weight to zero, sized (2 + 1)·3 = 9, but keeps the round count.
  booster.set_num_output_group(3);
  EXPECT_EQ(fixtures::values(booster.weights()), std::vector<float>(9, 0.0f));
  EXPECT_EQ(booster.rounds(), 1u);
}

TEST(GBLinear, ANewGroupCountRestartsTheConvergenceTest) {
  Tiny t;
  LinearBoosterParameters p = params();
  p.tolerance = 0.1f;
  GBLinear booster(p, 2);
  const std::vector<float> small = {0.01f, 0.03f, 0.02f};
  fixtures::boost(booster, t.matrix, small, 2);
  ASSERT_TRUE(booster.converged());
  booster.set_num_output_group(2);
  EXPECT_FALSE(booster.converged());
  // The labels are laid out row by row with the group innermost, so both groups see 1, 3, 2 and
  // each bias reaches 1 as in Tiny.
  const std::vector<float> labels = {1, 1, 3, 3, 2, 2};
  fixtures::boost(booster, t.matrix, labels, 1);
  EXPECT_FLOAT_EQ(booster.bias(0), 1.0f);
  EXPECT_FLOAT_EQ(booster.bias(1), 1.0f);
}

TEST(GBLinear, PredictMargin) {
  // Weights 0.4 and 0.02 with bias 1 after the plain hand-worked iteration.
  Tiny t;
  GBLinear booster(params(), 2);
  fixtures::boost(booster, t.matrix, t.labels, 1);
  // Rows (1, 2), (-, -), (3, -, 5): no entries give start plus bias; a third column has no
  // weight.
  struct Case {
    const char* name;
    std::vector<float> own_base;
    std::vector<float> base;
    std::vector<float> expected;
  };
  // For the first row: 1 + 0.4 + 2·0.02 = 1.44, plus a base of 0.5 gives 1.94. The third row uses
  // only column 0: 1 + 1.2 + 0.5 = 2.7. Six matrix margins for three one-group rows match neither
  // shape, so the learner's base of 0 is used.
  const Case kCases[] = {
      {"learner's base margin", {}, {0.5f}, {1.94f, 1.5f, 2.7f}},
      {"empty base margin starts at 0.5", {}, {}, {1.94f, 1.5f, 2.7f}},
      {"matrix margin per row", {1, 2, 3}, {0.5f}, {2.44f, 3, 5.2f}},
      {"matrix margin for two groups is ignored", {1, 2, 3, 4, 5, 6}, {0}, {1.44f, 1, 2.2f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DMatrix m =
        fixtures::dense_matrix({1, 2, kMissing, kMissing, kMissing, kMissing, 3, kMissing, 5}, 3);
    if (!c.own_base.empty()) {
      ASSERT_TRUE(m.set_base_margin(c.own_base));
    }
    const std::vector<float> out = booster.predict_margin(m, c.base);
    ASSERT_EQ(out.size(), 3u);
    for (size_t r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(out[r], c.expected[r]) << "row " << r;
  }
}

TEST(GBLinear, PredictMarginStartsEachGroupFromItsBase) {
  const DMatrix m = fixtures::dense_matrix({1, 2}, 1);
  GBLinear booster(params(), 1);
  booster.set_num_output_group(3);
  // The weights are untrained zeros, so output is base only. Each row repeats 0.1, 0.2, 0.1 across
  // its three groups.
  EXPECT_EQ(booster.predict_margin(m, std::vector<float>{0.1f, 0.2f}),
            (std::vector<float>{0.1f, 0.2f, 0.1f, 0.1f, 0.2f, 0.1f}));
  DMatrix own = m.clone();
  ASSERT_TRUE(own.set_base_margin(std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Rows × groups matrix margins are taken one per row and group; below, one margin per row is
  // repeated across all three groups.
  EXPECT_EQ(booster.predict_margin(own, std::vector<float>{0.1f}),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(own.set_base_margin(std::vector<float>{7, 8}));
  EXPECT_EQ(booster.predict_margin(own, std::vector<float>{0.1f}),
            (std::vector<float>{7, 7, 7, 8, 8, 8}));
}

TEST(GBLinear, ContinuesAnEarlierFit) {
  Tiny t;
  GBLinear whole(params(), 2);
  const std::vector<float> whole_margins = fixtures::boost(whole, t.matrix, t.labels, 5);

  GBLinear earlier(params(), 2);
  fixtures::boost(earlier, t.matrix, t.labels, 2);
  GBLinear later(params(), 2);
  later.continue_from(earlier);
  EXPECT_EQ(later.rounds(), 2u);
  EXPECT_EQ(fixtures::values(later.weights()), fixtures::values(earlier.weights()));
  // The margins are recomputed from the copied model, so the three further rounds start where the
  // earlier fit stopped.
  std::vector<float> margins = later.predict_margin(t.matrix, std::vector<float>{0});
  EXPECT_EQ(margins, earlier.predict_margin(t.matrix, std::vector<float>{0}));
  Mt19937 rng(0);
  for (int i = 0; i < 3; ++i) {
    const auto gpair = fixtures::squared_error(margins, t.labels);
    ASSERT_TRUE(fixtures::Succeeds(later.do_boost(rng, t.matrix, gpair, margins)));
  }
  EXPECT_EQ(later.rounds(), 5u);
  // Two rounds plus three continued rounds must match five uninterrupted ones to within 1e-6, not
  // bit for bit.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(later.weights()[i], whole.weights()[i], 1e-6);
  for (size_t r = 0; r < 3; ++r) EXPECT_NEAR(margins[r], whole_margins[r], 1e-6);
}

TEST(GBLinear, RandomSelectorDrawsOncePerFeatureAndGroup) {
  Tiny t;
  GBLinear booster(params(LinearUpdater::CoordDescent, FeatureSelector::Random), 2);
  booster.set_num_output_group(2);
  std::vector<float> margins(6, 0.0f);
  const std::vector<float> labels = {1, 1, 3, 3, 2, 2};
  const auto gpair = fixtures::squared_error(margins, labels);
  Mt19937 rng(9);
  ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(rng, t.matrix, gpair, margins)));
  Mt19937 expected(9);
  // Two features times two groups: the call must consume exactly four 32-bit draws, so the next
  // draw matches the fifth from a fresh seed 9.
  for (int i = 0; i < 2 * 2; ++i) expected.next_u32();
  EXPECT_EQ(rng.next_u32(), expected.next_u32());
}

TEST(GBLinear, MarginsMoveByEachRowsWeightChangeInEntryOrder) {
  // 12000 rows in pages of 5000, so row blocks straddle pages; rows store 1 to 4 of the 4
  // columns; two groups and uneven starting margins.
  constexpr uint64_t kRows = 12000;
  constexpr size_t kGroups = 2;
  Mt19937 rng(21);
  std::vector<float> cells(kRows * 4, kMissing);
  for (uint64_t r = 0; r < kRows; ++r) {
    cells[r * 4] = static_cast<float>(rng.next_f64() * 3);
    for (uint64_t c = 1; c < 4; ++c) {
      // Column c is stored unless (r + c) is a multiple of c + 1. For example, row 0 stores all
      // four columns, while row 1 stores only column 0.
      if ((r + c) % (c + 1) != 0) cells[r * 4 + c] = static_cast<float>(rng.next_f64() - 0.5);
    }
  }
  const DMatrix m = fixtures::dense_matrix(cells, 4);
  LinearBoosterParameters p = params();
  p.max_row_perbatch = 5000;
  GBLinear booster(p, 4);
  booster.set_num_output_group(kGroups);
  std::vector<float> margins(kRows * kGroups);
  std::vector<float> labels(kRows * kGroups);
  for (size_t i = 0; i < margins.size(); ++i) {
    margins[i] = static_cast<float>(rng.next_f64());
    labels[i] = static_cast<float>(rng.next_f64() * 4);
  }
  const auto gpair = fixtures::squared_error(margins, labels);
  const std::vector<float> before = fixtures::values(booster.weights());
  const std::vector<float> start = margins;
  Mt19937 fit_rng(0);
  ASSERT_TRUE(fixtures::Succeeds(booster.do_boost(fit_rng, m, gpair, margins)));
  const auto change = [&](size_t i) { return booster.weights()[i] - before[i]; };
  std::vector<float> expected = start;
  // The expected margin adds, in float, the bias change and then value·weight change for each
  // stored entry in the row's order. The result is compared bit for bit.
  for (uint64_t r = 0; r < kRows; ++r) {
    const RowView row = m.row(r);
    for (size_t g = 0; g < kGroups; ++g) {
      // The bias of group g sits after the four features, at 4·kGroups + g.
      float moved = change(4 * kGroups + g);
      for (size_t k = 0; k < row.size(); ++k) {
        moved = moved + row.values[k] * change(row.col_idx[k] * kGroups + g);
      }
      expected[r * kGroups + g] += moved;
    }
  }
  EXPECT_EQ(float_bits(margins), float_bits(expected));
}

TEST(GBLinear, MatrixWithFewerColumnsThanTheModel) {
  // A continued fit may bring a matrix with fewer columns: the missing feature keeps its weight.
  Tiny t;
  // The model has three features but Tiny has two columns. Feature 2 keeps its zero weight while
  // feature 0 trains.
  GBLinear booster(params(), 3);
  fixtures::boost(booster, t.matrix, t.labels, 2);
  EXPECT_EQ(booster.weight(2, 0), 0.0f);
  EXPECT_NE(booster.weight(0, 0), 0.0f);
}

}  // namespace
}  // namespace kestrum
