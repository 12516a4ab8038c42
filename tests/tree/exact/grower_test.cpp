// The exact grower: leaf weights, depth limits, sampling draw order, constraints, resets between
// trees, and bit-identical trees at any thread count and kernel level.
#include "kestrum/tree/exact/grower.h"

#include <gtest/gtest.h>

#include <vector>

#include "exact_fixture.h"
#include "fixtures/simd_levels.h"
#include "kestrum/rng.h"
#include "kestrum/simd_level.h"

namespace kestrum {
namespace {

// A tree grown to depth 1 from rows routed by the root split: every final leaf value is its rows'
// weight, and the root's statistics are its own weight and hessian sum.
TEST(ColMaker, LeavesTakeTheWeightsOfTheirRows) {
  const Problem pb = column_problem({1, 2, 3, 4}, {-2, -2, 2, 2});
  TrainParam param = base_param();
  param.max_depth = 1;
  const Grown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.stat(0).sum_hess, 4.0f);
  EXPECT_EQ(g.tree.stat(0).base_weight, 0.0f);
  // Children carry unscaled weights and no loss change of their own.
  EXPECT_NEAR(g.tree.stat(1).base_weight, 4.0f / 3, 1e-6);
  EXPECT_NEAR(g.tree.stat(2).base_weight, -4.0f / 3, 1e-6);
  EXPECT_EQ(g.tree.stat(1).loss_chg, 0.0f);
  EXPECT_EQ(g.tree.stat(1).sum_hess, 2.0f);
}

TEST(ColMaker, MaxDepthZeroLeavesTheRootALeaf) {
  const Problem pb = column_problem({1, 2, 3, 4}, {-2, -2, 2, 3});
  TrainParam param = base_param();
  param.max_depth = 0;
  const Grown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 1u);
  // G = 1, H = 4: weight -1/5.
  EXPECT_NEAR(g.tree.node(0).split_cond, -0.2f * 0.3f, 1e-7);
  EXPECT_NEAR(g.tree.stat(0).base_weight, -0.2f, 1e-7);
}

// ---- Threads, sampling and constraints -----------------------------------------------------

TEST(ColMaker, SameTreeForAnyThreadCount) {
  const Problem pb = random_problem(11, 3000, 12, 0.3);
  TrainParam param = base_param();
  param.subsample = 0.8f;
  param.colsample_bylevel = 0.75f;
  param.min_child_weight = 0.5f;
  const Grown one = grow(pb, param, 1);
  EXPECT_GT(one.tree.num_nodes(), 40u);
  for (const uint32_t threads : {2u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const Grown many = grow(pb, param, threads);
    EXPECT_TRUE(same_bits(one.tree, many.tree));
    EXPECT_EQ(one.positions, many.positions);
  }
}

// The split gains of every level grow the baseline's tree, bit for bit.
TEST(ColMaker, SameTreeAtEveryKernelLevel) {
  const SimdLevel widest = kernel_simd_level();
  if (widest == SimdLevel::Baseline) GTEST_SKIP() << "the baseline is the only level this run has";
  const Problem pb = random_problem(11, 3000, 12, 0.3);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  const auto grow_at = [&](SimdLevel level) {
    const ScopedSimdCap cap(level);
    return grow(pb, param, 2);
  };
  const Grown baseline = grow_at(SimdLevel::Baseline);
  EXPECT_GT(baseline.tree.num_nodes(), 40u);
  for (const SimdLevelText& t : kSimdLevelTexts) {
    if (t.level == SimdLevel::Baseline || t.level > widest) continue;
    SCOPED_TRACE(t.text);
    const Grown other = grow_at(t.level);
    EXPECT_TRUE(same_bits(baseline.tree, other.tree));
    EXPECT_EQ(baseline.positions, other.positions);
  }
}

// Rows 1 and 4 have negative hessians: they draw nothing, add to no sum, and still end in a leaf.
TEST(ColMaker, RowSamplingDrawsOncePerEligibleRowThenColumns) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<GradientPair> gpair = {{-2, 1},   {-2, -1}, {-1, 1}, {-1, 2},
                                     {1, -0.5}, {1, 1},   {2, 1},  {2, 3}};
  const Problem pb = make_problem(values, 8, 1, gpair);
  TrainParam param = base_param();
  param.subsample = 0.5f;
  param.colsample_bytree = 0.5f;
  param.colsample_bylevel = 0.5f;
  param.min_child_weight = 0.0f;
  param.max_depth = 2;

  ColMaker maker(param, pb.page, pb.dm);
  RegTree tree = RegTree::new_multi(1, 1);
  Mt19937 rng(3);
  Mt19937 replay = rng;
  maker.grow(1, rng, pb.gpair, tree);

  double kept_hess = 0;
  for (size_t r = 0; r < gpair.size(); ++r) {
    if (gpair[r].hess < 0) continue;
    if (0.5 > replay.next_f64()) kept_hess += gpair[r].hess;
  }
  // One draw for the tree's columns, one per depth searched: depth 1 only after a root split.
  const size_t depths = tree.num_nodes() == 1 ? 1 : 2;
  for (size_t i = 0; i < 1 + depths; ++i) replay.next_u32();
  EXPECT_EQ(rng.next_u32(), replay.next_u32());
  EXPECT_EQ(tree.stat(0).sum_hess, static_cast<float>(kept_hess));
  for (size_t r = 0; r < gpair.size(); ++r) {
    EXPECT_EQ(maker.positions()[r], leaf_of(tree, pb.dm.row(r))) << "row " << r;
  }
}

TEST(ColMaker, NegativeHessianRowsAreRoutedButNotSummed) {
  const Problem pb =
      make_problem({1, 2, 3, 4, 5}, 5, 1, {{-2, 1}, {-2, 1}, {50, -1}, {2, 1}, {2, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  const Grown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.stat(0).sum_hess, 4.0f);
  EXPECT_EQ(g.tree.stat(0).base_weight, 0.0f);
  // The inactive row's value 3 is no candidate: the cut lies midway between 2 and 4.
  EXPECT_EQ(g.tree.node(0).split_cond, 3.0f);
  EXPECT_EQ(g.positions, (std::vector<int32_t>{1, 1, 2, 2, 2}));
  EXPECT_NEAR(g.tree.node(2).split_cond, -0.3f * 4 / 3, 1e-6);
}

TEST(ColMaker, MonotoneConstraintRefusesSplitsAgainstItsDirection) {
  // Feature 0 separates the gradients perfectly but its right side would weigh more than its
  // left; feature 1 separates them less well, in the allowed direction.
  const std::vector<float> values = {1, 1, 2, 2, 3, 1, 4, 2};
  const Problem pb = make_problem(values, 4, 2, {{2, 1}, {2, 1}, {-2, 1}, {-1, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  param.monotone_constraints = {MonotoneConstraint::Decreasing, MonotoneConstraint::None};
  EXPECT_EQ(grow(pb, param).tree.node(0).split_index, 1u);
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None};
  EXPECT_EQ(grow(pb, param).tree.node(0).split_index, 0u);
}

// Feature 0 is increasing and splits the root (targets 6 against 25 on average); below it the
// rows of (x0 0, x1 1) want 30, above the right child's 25. Only a weight clamped to the bounds
// of the node it was split from keeps the output from falling as x0 rises.
TEST(ColMaker, MonotoneBoundsReachTheLeavesBelowAnUnconstrainedSplit) {
  struct Cell {
    float x0, x1, target;
    int rows;
  } const kCells[] = {{0, 0, 0, 40}, {0, 1, 30, 10}, {1, 0, 25, 40}, {1, 1, 25, 10}};
  std::vector<float> values;
  std::vector<GradientPair> gpair;
  for (const Cell& c : kCells) {
    for (int i = 0; i < c.rows; ++i) {
      values.insert(values.end(), {c.x0, c.x1});
      gpair.push_back({-c.target, 1.0f});
    }
  }
  const Problem pb = make_problem(values, gpair.size(), 2, gpair);
  auto output = [](const RegTree& tree, float x0, float x1) {
    const uint32_t cols[] = {0, 1};
    const float vals[] = {x0, x1};
    return tree.leaf_value(leaf_of(tree, RowView{cols, vals}));
  };
  TrainParam param = base_param();
  param.max_depth = 2;
  const RegTree free_tree = grow(pb, param).tree;
  EXPECT_GT(output(free_tree, 0, 1), output(free_tree, 1, 1));
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None};
  const RegTree tree = grow(pb, param).tree;
  ASSERT_EQ(tree.num_nodes(), 5u);  // the right child's rows all want 25
  EXPECT_EQ(tree.node(0).split_index, 0u);
  EXPECT_EQ(tree.node(1).split_index, 1u);
  for (const float x1 : {0.0f, 1.0f}) EXPECT_LE(output(tree, 0, x1), output(tree, 1, x1));
}

TEST(ColMaker, InteractionConstraintsKeepPathsInsideAGroup) {
  const Problem pb = random_problem(5, 400, 4, 0.0);
  TrainParam param = base_param();
  param.max_depth = 4;
  param.min_child_weight = 0.5f;
  param.interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}};
  const RegTree tree = grow(pb, param).tree;
  ASSERT_GT(tree.num_nodes(), 7u);
  for (size_t n = 1; n < tree.num_nodes(); ++n) {
    if (tree.node(n).left == -1) continue;
    const uint32_t group = tree.node(n).split_index / 2;
    for (int32_t up = tree.node(n).parent; up != -1; up = tree.node(up).parent) {
      EXPECT_EQ(tree.node(up).split_index / 2, group) << "node " << n;
    }
  }
}

TEST(ColMaker, ColumnSamplingLimitsTheFeaturesUsed) {
  const Problem pb = random_problem(9, 400, 4, 0.1);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  param.colsample_bytree = 0.25f;
  const RegTree tree = grow(pb, param).tree;
  ASSERT_GT(tree.num_nodes(), 3u);
  std::set<uint32_t> used;
  for (const Node& node : tree.nodes()) {
    if (node.left != -1) used.insert(node.split_index);
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(ColMaker, ResetGrowsTheSameTreeAgain) {
  const Problem pb = random_problem(13, 500, 5, 0.2);
  TrainParam param = base_param();
  param.min_child_weight = 0.5f;
  param.monotone_constraints = {MonotoneConstraint::Increasing, MonotoneConstraint::None,
                                MonotoneConstraint::Decreasing};
  param.interaction_constraints = std::vector<std::vector<uint32_t>>{{0, 1, 2}, {2, 3, 4}};
  ColMaker maker(param, pb.page, pb.dm);
  RegTree first = RegTree::new_multi(5, 1);
  RegTree second = RegTree::new_multi(5, 1);
  Mt19937 rng(1);
  maker.grow(2, rng, pb.gpair, first);
  maker.reset();
  maker.grow(2, rng, pb.gpair, second);
  EXPECT_GT(first.num_nodes(), 3u);
  EXPECT_TRUE(same_bits(first, second));
}

// Dense columns are scanned through the rows' slots, except at the root while every row is
// active, when the root's scans read the pairs by row and keep them for the deeper depths; with
// half the columns sampled per depth, the others are first needed below the root. A row with a
// negative hessian changes no sum but sends the root through slots as well, so the same trees
// must come out either way, and a grower that has grown one tree must grow the next as a fresh
// one does.
TEST(ColMaker, PairsKeptByTheRootsScansGiveTheTreesOfScansThroughSlots) {
  constexpr uint64_t kRows = 600, kCols = 6;
  const Problem pb = random_problem(17, kRows, kCols, 0.0);
  std::vector<float> values(pb.dm.values.begin(), pb.dm.values.end());
  values.insert(values.end(), pb.dm.values.begin(), pb.dm.values.begin() + kCols);
  const std::vector<GradientPair> first_pairs = pb.gpair;
  std::vector<GradientPair> second_pairs;
  for (const GradientPair& g : first_pairs) second_pairs.push_back({-0.5f * g.grad, g.hess});
  std::vector<GradientPair> with_idle_row = first_pairs;
  with_idle_row.push_back({3.0f, -1.0f});
  const Problem idle = make_problem(values, kRows + 1, kCols, with_idle_row);
  TrainParam param = base_param();
  param.colsample_bylevel = 0.5f;
  param.min_child_weight = 0.5f;

  const auto grow_with = [&](ColMaker& maker, const Problem& p, std::vector<GradientPair> gpair) {
    if (gpair.size() < p.dm.num_row()) gpair.push_back({3.0f, -1.0f});
    maker.reset();
    RegTree tree = RegTree::new_multi(kCols, 1);
    Mt19937 rng(3);
    maker.grow(2, rng, gpair, tree);
    return tree;
  };
  ColMaker from_page(param, pb.page, pb.dm);
  ColMaker through_slots(param, idle.page, idle.dm);
  ColMaker fresh(param, pb.page, pb.dm);
  const RegTree first = grow_with(from_page, pb, first_pairs);
  EXPECT_GT(first.num_nodes(), 15u);
  EXPECT_TRUE(same_bits(first, grow_with(through_slots, idle, first_pairs)));
  const RegTree second = grow_with(from_page, pb, second_pairs);
  EXPECT_FALSE(same_bits(first, second));
  EXPECT_TRUE(same_bits(second, grow_with(through_slots, idle, second_pairs)));
  EXPECT_TRUE(same_bits(second, grow_with(fresh, pb, second_pairs)));
}

// The first tree stops at depth 1 (both children are pure), so its last row moves were made for a
// depth that never came; both sample rows, so their roots scan the dense column through the rows'
// records. A grower that has grown the first must grow the second as a fresh one does.
TEST(ColMaker, ATreeThatStopsEarlyLeavesNothingBehindForTheNext) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  const Problem first = make_problem(values, 8, 1,
                                     {{-1, 1},
                                      {-1, 1},
                                      {-1, 1},
                                      {-1, 1},  //
                                      {1, 1},
                                      {1, 1},
                                      {1, 1},
                                      {1, 1}});
  const std::vector<GradientPair> second = {{3, 1}, {-2, 1}, {2, 1}, {-3, 1},
                                            {1, 1}, {-1, 1}, {4, 1}, {-4, 1}};
  TrainParam param = base_param();
  param.min_child_weight = 0.0f;
  param.subsample = 0.75f;
  ColMaker maker(param, first.page, first.dm);
  RegTree early = RegTree::new_multi(1, 1);
  Mt19937 rng(4);
  maker.grow(1, rng, first.gpair, early);
  ASSERT_EQ(early.num_nodes(), 3u);
  maker.reset();
  Mt19937 replay = rng;
  RegTree next = RegTree::new_multi(1, 1);
  maker.grow(1, rng, second, next);
  RegTree fresh = RegTree::new_multi(1, 1);
  ColMaker(param, first.page, first.dm).grow(1, replay, second, fresh);
  EXPECT_GT(fresh.num_nodes(), 3u);
  EXPECT_TRUE(same_bits(next, fresh));
}

}  // namespace
}  // namespace kestrum
