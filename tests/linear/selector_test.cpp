// Feature orders of every selector for a fixed generator, the pick limits of greedy and thrifty,
// and which gradients their scores read.
#include "kestrum/linear/selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "linear_fixture.h"

namespace kestrum {
namespace {

using Picks = std::vector<std::optional<uint32_t>>;

// Feature f of a 4-feature matrix is stored only in row f, with value 1: with zero weights and
// unit hessians a feature's score is |grad of row f|.
struct Diagonal {
  DMatrix matrix =
      fixtures::dense_matrix({1, fixtures::kMissing, fixtures::kMissing, fixtures::kMissing,  //
                              fixtures::kMissing, 1, fixtures::kMissing, fixtures::kMissing,  //
                              fixtures::kMissing, fixtures::kMissing, 1, fixtures::kMissing,  //
                              fixtures::kMissing, fixtures::kMissing, fixtures::kMissing, 1},
                             4);
  CscPages pages = CscPages::build(matrix, std::nullopt, false);
  std::vector<float> weights;
  std::vector<GradientPair> gpair;

  // One gradient list per group, one value per row.
  explicit Diagonal(const std::vector<std::vector<float>>& grads) {
    const size_t groups = grads.size();
    weights.assign(5 * groups, 0.0f);
    gpair.resize(4 * groups);
    for (size_t g = 0; g < groups; ++g) {
      for (size_t r = 0; r < 4; ++r) gpair[r * groups + g] = {grads[g][r], 1.0f};
    }
  }
  SelectorInputs inputs() const {
    return {weights, gpair, 0.0, 0.0, pages.pages, 4, weights.size() / 5};
  }
};

// next_feature for k = 0 .. calls - 1 of group g.
Picks picks(Selector& s, Mt19937& rng, const SelectorInputs& in, size_t g, uint64_t calls) {
  Picks out;
  for (uint64_t k = 0; k < calls; ++k) out.push_back(s.next_feature(rng, k, g, in));
  return out;
}

TEST(Selector, CyclicVisitsFeaturesInOrderInEveryGroup) {
  Diagonal d({{0, 0, 0, 0}, {0, 0, 0, 0}});
  Selector s(FeatureSelector::Cyclic);
  Mt19937 rng(0);
  s.setup(rng, d.inputs(), 0);
  for (size_t g = 0; g < 2; ++g) {
    EXPECT_EQ(picks(s, rng, d.inputs(), g, 6), (Picks{0, 1, 2, 3, 0, 1}));
  }
}

TEST(Selector, ShuffleReshufflesTheKeptOrderEachIteration) {
  Diagonal d({{0, 0, 0, 0}});
  Selector s(FeatureSelector::Shuffle);
  Mt19937 rng(0);
  Mt19937 draws(0);
  std::vector<uint32_t> order = {0, 1, 2, 3};
  for (int iteration = 0; iteration < 2; ++iteration) {
    SCOPED_TRACE(iteration);
    for (uint64_t bound = 2; bound <= 4; ++bound) {
      std::swap(order[bound - 1], order[uniform_int_below(draws, bound)]);
    }
    s.setup(rng, d.inputs(), 0);
    EXPECT_EQ(picks(s, rng, d.inputs(), 0, 4), (Picks{order[0], order[1], order[2], order[3]}));
  }
  EXPECT_EQ(rng.next_u32(), draws.next_u32()) << "no draws beyond the shuffle";
}

TEST(Selector, ShuffleOfOneFeatureDrawsNothing) {
  const DMatrix m = fixtures::dense_matrix({1, 2}, 1);
  const CscPages pages = CscPages::build(m, std::nullopt, false);
  const std::vector<float> weights(2, 0.0f);
  const std::vector<GradientPair> gpair(2, {1, 1});
  const SelectorInputs in{weights, gpair, 0, 0, pages.pages, 1, 1};
  Selector s(FeatureSelector::Shuffle);
  Mt19937 rng(0);
  s.setup(rng, in, 0);
  EXPECT_EQ(s.next_feature(rng, 0, 0, in), 0u);
  EXPECT_EQ(rng.next_u32(), Mt19937(0).next_u32());
}

TEST(Selector, RandomDrawsOneValuePerCall) {
  Diagonal d({{0, 0, 0, 0}, {0, 0, 0, 0}});
  Selector s(FeatureSelector::Random);
  Mt19937 rng(7);
  Mt19937 draws(7);
  s.setup(rng, d.inputs(), 0);
  for (size_t g = 0; g < 2; ++g) {
    Picks expected;
    for (int k = 0; k < 4; ++k) expected.push_back(draws.next_u32() % 4);
    EXPECT_EQ(picks(s, rng, d.inputs(), g, 4), expected);
  }
}

TEST(Selector, ThriftyRanksEachGroupOnceByStepSize) {
  // Group 0 scores 1, 3, 3, 2 (the tie keeps the lower feature first); group 1 scores
  // 0.5, 0, 4, 1.
  Diagonal d({{-1, 3, -3, 2}, {0.5f, 0, -4, 1}});
  struct Case {
    uint32_t limit;
    Picks group0, group1;
  };
  const Case kCases[] = {
      {0, {1, 2, 3, std::nullopt, std::nullopt}, {2, 3, 0, std::nullopt, std::nullopt}},
      {2,
       {1, 2, std::nullopt, std::nullopt, std::nullopt},
       {2, 3, std::nullopt, std::nullopt, std::nullopt}},
      {10, {1, 2, 3, std::nullopt, std::nullopt}, {2, 3, 0, std::nullopt, std::nullopt}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    Selector s(FeatureSelector::Thrifty);
    Mt19937 rng(0);
    s.setup(rng, d.inputs(), c.limit);
    // The ranking is fixed at setup: later gradient changes do not reorder it.
    Diagonal changed = d;
    changed.gpair[0] = {100, 1};
    EXPECT_EQ(picks(s, rng, changed.inputs(), 0, 5), c.group0);
    EXPECT_EQ(picks(s, rng, d.inputs(), 1, 5), c.group1);
  }
}

TEST(Selector, GreedyPicksTheLargestStepFromCurrentGradients) {
  Diagonal d({{-1, 3, -3, 2}});
  Selector s(FeatureSelector::Greedy);
  Mt19937 rng(0);
  s.setup(rng, d.inputs(), 0);
  EXPECT_EQ(s.next_feature(rng, 0, 0, d.inputs()), 1u) << "ties keep the lower feature";
  d.gpair[1] = {0, 1};
  EXPECT_EQ(s.next_feature(rng, 1, 0, d.inputs()), 2u);
  d.gpair[2] = {0, 1};
  d.gpair[0] = {5, 1};
  EXPECT_EQ(s.next_feature(rng, 2, 0, d.inputs()), 0u);
  EXPECT_EQ(s.next_feature(rng, 3, 0, d.inputs()), std::nullopt) << "num_feature - 1 picks";
}

TEST(Selector, GreedyReadsEachIterationsHessians) {
  // Scores are |grad / hess| here: unit hessians pick feature 1; a hessian of 4 on row 1 in the
  // next iteration brings its score below feature 2's.
  Diagonal d({{-1, 3, -2, 0}});
  Selector s(FeatureSelector::Greedy);
  Mt19937 rng(0);
  s.setup(rng, d.inputs(), 0);
  EXPECT_EQ(s.next_feature(rng, 0, 0, d.inputs()), 1u);
  d.gpair[1] = {3, 4};
  s.setup(rng, d.inputs(), 0);
  EXPECT_EQ(s.next_feature(rng, 0, 0, d.inputs()), 2u);
  EXPECT_EQ(s.next_feature(rng, 1, 0, d.inputs()), 2u) << "gradients unchanged: same pick";
}

TEST(Selector, GreedyPickCounts) {
  struct Case {
    uint32_t limit;
    Picks expected;
  };
  const Case kCases[] = {
      {0, {0, 0, 0, std::nullopt}},
      {2, {0, 0, std::nullopt, std::nullopt}},
      {10, {0, 0, 0, std::nullopt}},
  };
  Diagonal d({{0, 0, 0, 0}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    Selector s(FeatureSelector::Greedy);
    Mt19937 rng(0);
    s.setup(rng, d.inputs(), c.limit);
    EXPECT_EQ(picks(s, rng, d.inputs(), 0, 4), c.expected);
    // A new iteration starts counting again.
    s.setup(rng, d.inputs(), c.limit);
    EXPECT_EQ(s.next_feature(rng, 0, 0, d.inputs()), 0u);
  }
}

TEST(Selector, CountingSelectorsStayDoneAfterTheirLastPick) {
  // The shotgun updater asks again on every page; a used-up group must keep answering none.
  Diagonal d({{-1, 3, -3, 2}});
  for (const FeatureSelector kind : {FeatureSelector::Greedy, FeatureSelector::Thrifty}) {
    SCOPED_TRACE(to_string(kind));
    Selector s(kind);
    Mt19937 rng(0);
    s.setup(rng, d.inputs(), 0);
    picks(s, rng, d.inputs(), 0, 4);
    EXPECT_EQ(picks(s, rng, d.inputs(), 0, 4), Picks(4, std::nullopt));
  }
}

TEST(Selector, NoFeaturesGiveNone) {
  const DMatrix m = fixtures::dense_matrix({}, 1);
  const CscPages pages = CscPages::build(m, std::nullopt, false);
  const std::vector<float> weights(1, 0.0f);
  const SelectorInputs in{weights, {}, 0, 0, pages.pages, 0, 1};
  for (const auto& [kind, text] : kFeatureSelectorTexts) {
    SCOPED_TRACE(text);
    Selector s(kind);
    Mt19937 rng(0);
    s.setup(rng, in, 0);
    EXPECT_EQ(s.next_feature(rng, 0, 0, in), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrum
