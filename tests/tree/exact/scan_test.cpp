// The exact scan: thresholds between adjacent values, hand-worked columns (missing values, forced
// and learnt default directions, the dense-column shortcut, indicator columns), ties, and a
// brute-force search over every threshold on random data.
#include "kestrum/tree/exact/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "exact_fixture.h"

namespace kestrum {
namespace {

TEST(SplitThreshold, LiesBetweenTheTwoValues) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    float below, above, expected;
  } const kCases[] = {
      {"midpoint", 1.0f, 2.0f, 1.5f},
      {"negative", -3.0f, -1.0f, -2.0f},
      {"adjacent floats", 1.0f, one_up, one_up},
      {"overflowing sum", big * 0.75f, big, big},
      {"up to infinity", 1.0f, kInf, kInf},
      {"from minus infinity", -kInf, 0.0f, 0.0f},
      {"infinite span", -kInf, kInf, kInf},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const float t = split_threshold(c.below, c.above);
    EXPECT_EQ(t, c.expected);
    EXPECT_LT(c.below, t);
    EXPECT_GE(c.above, t);
  }
}

// Rows 0-3 hold 1, 2, 3, 4 and rows 4-5 miss the feature; gradients worked out by hand: the
// root has G = 6 or -2, H = 6, and each case's winner beats every other candidate by > 1.
TEST(ColMaker, FindsTheBestThresholdOfOneColumn) {
  const std::vector<float> kMissing = {1, 2, 3, 4, kNaN, kNaN};
  const std::vector<float> kHighMissing = {-2, -1, 2, 3, 2, 2};
  const std::vector<float> kLowMissing = {-2, -1, 2, 3, -2, -2};
  const float kEndForward = (4.0f + 1e-6f) + 4.0f;
  const float kEndBackward = 1.0f - (1.0f + 1e-6f);
  struct Case {
    const char* name;
    std::vector<float> values, grads;
    DefaultDirection direction;
    float opt_dense_col;
    double loss;
    float threshold;
    bool default_left;
    float left_leaf, right_leaf;  // weight x eta
  } const kCases[] = {
      // G | H on each side: {-4 | 2} and {4 | 2}: 16/3 + 16/3 - 0.
      {"dense",
       {1, 2, 3, 4},
       {-2, -2, 2, 2},
       DefaultDirection::Learn,
       1.0f,
       32.0 / 3,
       2.5f,
       true,
       0.4f,
       -0.4f},
      // {-3 | 2} left, {9 | 4} right: 3 + 81/5 - 36/7.
      {"missing right", kMissing, kHighMissing, DefaultDirection::Learn, 1.0f,
       3 + 81.0 / 5 - 36.0 / 7, 2.5f, false, 0.3f, -0.54f},
      {"forced right", kMissing, kHighMissing, DefaultDirection::Right, 1.0f,
       3 + 81.0 / 5 - 36.0 / 7, 2.5f, false, 0.3f, -0.54f},
      // Missing rows forced left: {1 | 4} and {5 | 2}: 1/5 + 25/3 - 36/7.
      {"forced left", kMissing, kHighMissing, DefaultDirection::Left, 1.0f,
       1.0 / 5 + 25.0 / 3 - 36.0 / 7, 2.5f, true, -0.06f, -0.5f},
      // Density 4/6 is not below 0.5, so only the backward scan runs.
      {"dense shortcut", kMissing, kHighMissing, DefaultDirection::Learn, 0.5f,
       1.0 / 5 + 25.0 / 3 - 36.0 / 7, 2.5f, true, -0.06f, -0.5f},
      // {-7 | 4} left, {5 | 2} right: 49/5 + 25/3 - 4/7.
      {"missing left", kMissing, kLowMissing, DefaultDirection::Learn, 1.0f,
       49.0 / 5 + 25.0 / 3 - 4.0 / 7, 2.5f, true, 0.42f, -0.5f},
      // Present rows {2 | 4} left, missing {-4 | 2} right: 4/5 + 16/3 - 4/7.
      {"present against missing", kMissing, kLowMissing, DefaultDirection::Right, 1.0f,
       4.0 / 5 + 16.0 / 3 - 4.0 / 7, kEndForward, false, -0.12f, 0.4f},
      // Missing {-6 | 2} left, present {8 | 4} right: 12 + 64/5 - 4/7.
      {"missing against present",
       kMissing,
       {2, 2, 2, 2, -3, -3},
       DefaultDirection::Left,
       1.0f,
       12 + 64.0 / 5 - 4.0 / 7,
       kEndBackward,
       true,
       0.6f,
       -0.48f},
      // All present values equal: only the backward end candidate exists.
      {"indicator",
       {5, 5, kNaN, kNaN, 5, 5},
       {2, 2, -3, -3, 2, 2},
       DefaultDirection::Learn,
       1.0f,
       12 + 64.0 / 5 - 4.0 / 7,
       5.0f - (5.0f + 1e-6f),
       true,
       0.6f,
       -0.48f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Problem pb = column_problem(c.values, c.grads);
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = c.direction;
    param.opt_dense_col = c.opt_dense_col;
    const Grown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    const Node& root = g.tree.node(0);
    EXPECT_EQ(root.split_index, 0u);
    EXPECT_EQ(root.split_cond, c.threshold);
    EXPECT_EQ(root.default_left, c.default_left);
    EXPECT_NEAR(g.tree.stat(0).loss_chg, c.loss, 1e-5 * std::max(1.0, c.loss));
    EXPECT_NEAR(g.tree.node(1).split_cond, c.left_leaf, 1e-6);
    EXPECT_NEAR(g.tree.node(2).split_cond, c.right_leaf, 1e-6);
    for (size_t r = 0; r < c.values.size(); ++r) {
      EXPECT_EQ(g.positions[r], leaf_of(g.tree, pb.dm.row(r))) << "row " << r;
    }
  }
}

TEST(ColMaker, AdjacentFloatsSplitAtTheLargerOne) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  for (const auto direction : {DefaultDirection::Left, DefaultDirection::Right}) {
    const Problem pb = column_problem({1.0f, 1.0f, one_up, one_up}, {-1, -1, 1, 1});
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = direction;
    const Grown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    EXPECT_EQ(g.tree.node(0).split_cond, one_up);
    EXPECT_EQ(g.positions, (std::vector<int32_t>{1, 1, 2, 2}));
  }
}

TEST(ColMaker, EqualLossesGoToTheLowerFeature) {
  // Features 2 and 5 are the same column; the others are constant and cannot split.
  const std::vector<float> informative = {1, 2, 3, 4};
  std::vector<float> values;
  for (const float v : informative) {
    for (int f = 0; f < 6; ++f) values.push_back(f == 2 || f == 5 ? v : 1.0f);
  }
  const Problem pb = make_problem(values, 4, 6, {{-2, 1}, {-2, 1}, {2, 1}, {2, 1}});
  TrainParam param = base_param();
  param.max_depth = 1;
  const Grown g = grow(pb, param);
  ASSERT_EQ(g.tree.num_nodes(), 3u);
  EXPECT_EQ(g.tree.node(0).split_index, 2u);
}

// Values 0..199 with gradient +1 below 10, -1 from 190 and 0 between: the thresholds 9.5 and
// 189.5 have the same two side gains, swapped, so exactly equal loss changes, and more than a
// hundred candidates lie between them. The first one a pass meets must win; under "learn" a
// missing row of zero weight makes both passes run, and the forward one comes first.
TEST(ColMaker, EqualLossesGoToTheFirstThresholdScanned) {
  struct Case {
    DefaultDirection direction;
    bool missing_row;
    float threshold;
  } const kCases[] = {
      {DefaultDirection::Right, false, 9.5f},
      {DefaultDirection::Left, false, 189.5f},
      {DefaultDirection::Learn, true, 9.5f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "direction " << static_cast<int>(c.direction));
    std::vector<float> values;
    std::vector<GradientPair> gpair;
    for (int v = 0; v < 200; ++v) {
      values.push_back(static_cast<float>(v));
      gpair.push_back({v < 10 ? 1.0f : (v >= 190 ? -1.0f : 0.0f), 1.0f});
    }
    if (c.missing_row) {
      values.push_back(kNaN);
      gpair.push_back({0.0f, 0.0f});
    }
    const uint64_t rows = values.size();
    const Problem pb = make_problem(values, rows, 1, std::move(gpair));
    TrainParam param = base_param();
    param.max_depth = 1;
    param.default_direction = c.direction;
    const Grown g = grow(pb, param);
    ASSERT_EQ(g.tree.num_nodes(), 3u);
    EXPECT_EQ(g.tree.node(0).split_cond, c.threshold);
  }
}
// A NaN min_child_weight admits no side, so the root never splits, whether its column is scanned
// in one direction (every cell stored) or in both (one cell missing).
TEST(ColMaker, NanMinChildWeightRefusesEverySplit) {
  for (const float missing : {1.0f, kNaN}) {
    const Problem pb = column_problem({1, 2, 3, 4, 5, missing}, {-2, -2, -2, 2, 3, 1});
    TrainParam param = base_param();
    param.min_child_weight = kNaN;
    const Grown g = grow(pb, param);
    EXPECT_EQ(g.tree.num_nodes(), 1u);
  }
}

// ---- Brute force over every threshold ------------------------------------------------------

double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

double plain_gain(double g, double h, const TrainParam& p) {
  if (h <= 0) return 0.0;
  const double t = soft_threshold(g, p.alpha);
  return t * t / (h + p.lambda);
}

struct Sums {
  double g = 0, h = 0;
};

Sums sums_of(const Problem& pb, const std::vector<size_t>& rows) {
  Sums s;
  for (const size_t r : rows) {
    s.g += pb.gpair[r].grad;
    s.h += pb.gpair[r].hess;
  }
  return s;
}

std::optional<double> split_loss(const Problem& pb, const std::vector<size_t>& left,
                                 const std::vector<size_t>& right, const TrainParam& p) {
  const Sums l = sums_of(pb, left);
  const Sums r = sums_of(pb, right);
  if (!(l.h > 0) || !(r.h > 0) || l.h < p.min_child_weight || r.h < p.min_child_weight) {
    return std::nullopt;
  }
  return plain_gain(l.g, l.h, p) + plain_gain(r.g, r.h, p) - plain_gain(l.g + r.g, l.h + r.h, p);
}

std::optional<float> value_of(const RowView& row, uint32_t f) {
  for (size_t k = 0; k < row.size(); ++k) {
    if (row.col_idx[k] == f) return row.values[k];
  }
  return std::nullopt;
}

// The best loss change over every feature, every cut between distinct values (or beyond all of
// them) and each side the missing rows may take under `direction`.
double brute_force_best(const Problem& pb, const std::vector<size_t>& rows, const TrainParam& p) {
  double best = -std::numeric_limits<double>::infinity();
  for (uint32_t f = 0; f < pb.dm.num_col(); ++f) {
    std::set<float> distinct;
    for (const size_t r : rows) {
      if (const auto v = value_of(pb.dm.row(r), f)) distinct.insert(*v);
    }
    std::vector<float> cuts(distinct.begin(), distinct.end());
    cuts.push_back(kInf);
    for (const float cut : cuts) {
      for (const bool missing_left : {false, true}) {
        if (missing_left && p.default_direction == DefaultDirection::Right) continue;
        if (!missing_left && p.default_direction == DefaultDirection::Left) continue;
        std::vector<size_t> left, right;
        for (const size_t r : rows) {
          const auto v = value_of(pb.dm.row(r), f);
          const bool goes_left = v ? *v < cut : missing_left;
          (goes_left ? left : right).push_back(r);
        }
        if (const auto loss = split_loss(pb, left, right, p)) best = std::max(best, *loss);
      }
    }
  }
  return best;
}

TEST(ColMaker, EverySplitIsTheBestOfABruteForceSearch) {
  // "long columns" and "many nodes per depth" scan columns of hundreds of distinct values and,
  // at depth 11, expand more than a hundred nodes at once. The last two have nodes of more
  // entries than one scan or regrouping task takes, so a column's nodes are split among tasks;
  // without missing values the columns are scanned once, through the rows' slots, which "many
  // slots, no missing" needs more than a byte for.
  struct Case {
    const char* name;
    DefaultDirection direction;
    float alpha, min_child_weight;
    uint64_t rows;
    int32_t max_depth;
    uint32_t seeds;
    double missing = 0.25;
    bool all_coarse = false;
    size_t min_expanded_at_once = 0;  // the fixture's widest depth above the last has these
  } const kCases[] = {
      {"learn", DefaultDirection::Learn, 0.0f, 1.0f, 90, 3, 6},
      {"left", DefaultDirection::Left, 0.0f, 1.0f, 90, 3, 6},
      {"right", DefaultDirection::Right, 0.0f, 1.0f, 90, 3, 6},
      {"l1 and light children", DefaultDirection::Learn, 0.5f, 0.1f, 90, 3, 6},
      {"long columns", DefaultDirection::Learn, 0.0f, 1.0f, 700, 2, 2},
      {"many nodes per depth", DefaultDirection::Learn, 0.0f, 0.1f, 2000, 12, 1},
      {"nodes wider than a task", DefaultDirection::Learn, 0.0f, 1.0f, 40000, 3, 1, 0.25, true},
      {"wide nodes, no missing", DefaultDirection::Learn, 0.0f, 1.0f, 20000, 2, 1, 0.0, true},
      {"many slots, no missing", DefaultDirection::Learn, 0.0f, 0.1f, 4000, 12, 1, 0.0, true, 129},
  };
  for (const auto& c : kCases) {
    for (uint32_t seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const Problem pb = random_problem(seed, c.rows, 4, c.missing, c.all_coarse);
      TrainParam param = base_param();
      param.max_depth = c.max_depth;
      param.default_direction = c.direction;
      param.alpha = c.alpha;
      param.min_child_weight = c.min_child_weight;
      const Grown g = grow(pb, param);
      const RegTree& tree = g.tree;
      std::vector<size_t> nodes_at(param.max_depth);
      for (size_t n = 0; n < tree.num_nodes(); ++n) {
        if (tree.depth(n) < param.max_depth) ++nodes_at[tree.depth(n)];
      }
      EXPECT_GE(*std::max_element(nodes_at.begin(), nodes_at.end()), c.min_expanded_at_once);
      std::vector<std::vector<size_t>> rows_at(tree.num_nodes());
      for (size_t r = 0; r < pb.dm.num_row(); ++r) {
        int32_t nid = 0;
        rows_at[0].push_back(r);
        while (tree.node(nid).left != -1) {
          nid = static_cast<int32_t>(tree.next_node(nid, pb.dm.row(r)));
          rows_at[nid].push_back(r);
        }
        EXPECT_EQ(g.positions[r], nid);
      }
      for (size_t n = 0; n < tree.num_nodes(); ++n) {
        SCOPED_TRACE(testing::Message() << "node " << n);
        const Node& node = tree.node(n);
        const double best = brute_force_best(pb, rows_at[n], param);
        const double tol = 1e-4 * std::max(1.0, std::fabs(best));
        if (node.left == -1) {
          if (tree.depth(n) < param.max_depth) {
            EXPECT_LE(best, 1e-6 + tol);
          }
          const Sums s = sums_of(pb, rows_at[n]);
          const double w = -soft_threshold(s.g, param.alpha) / (s.h + param.lambda);
          EXPECT_NEAR(node.split_cond, w * param.eta, 1e-5);
          continue;
        }
        EXPECT_NEAR(tree.stat(n).loss_chg, best, tol);
        const auto loss = split_loss(pb, rows_at[node.left], rows_at[node.right], param);
        ASSERT_TRUE(loss.has_value());
        EXPECT_NEAR(*loss, best, tol);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
