// The refresh updater: node statistics against a direct sum over each node's rows, leaf values
// with and without `refresh_leaf`, unreached leaves, and identical totals at any thread count.
#include "kestrum/tree/refresh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/special_values.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

TrainParam refresh_param() {
  TrainParam param = *train_param(TreeBoosterParameters{}, Device{});
  param.eta = 0.3f;
  param.lambda = 1.0f;
  param.alpha = 0.0f;
  param.max_delta_step = 0.0f;
  return param;
}

// Feature 0 uniform in [0, 1), feature 1 a category in 0..3; each cell missing at `missing_rate`.
DMatrix random_matrix(uint64_t rows, Mt19937& rng, double missing_rate = 0.2) {
  std::vector<float> values(rows * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    const double u = rng.next_f64();
    values[i] = i % 2 == 0 ? static_cast<float>(u) : std::floor(static_cast<float>(u) * 4);
    if (rng.next_f64() < missing_rate) values[i] = kNaN;
  }
  return *DMatrix::from_dense(values, rows, 2, kNaN);
}

// Quarter steps, so that every sum is exact in f64 whatever the order of addition.
std::vector<GradientPair> quarter_pairs(uint64_t rows, Mt19937& rng) {
  std::vector<GradientPair> gpair(rows);
  for (auto& p : gpair) {
    p.grad = static_cast<float>(uniform_int_below(rng, 33)) * 0.25f - 4.0f;
    p.hess = static_cast<float>(uniform_int_below(rng, 8) + 1) * 0.25f;
  }
  return gpair;
}

// A split whose statistics are all 9, which refresh must overwrite.
NodeSplit stale_split(uint32_t feature, bool default_left, float split_cond = 0.0f) {
  return {.split_index = feature,
          .default_left = default_left,
          .split_cond = split_cond,
          .base_weight = 9,
          .left_leaf = 9,
          .right_leaf = 9,
          .loss_chg = 9,
          .sum_hess = 9,
          .left_hess = 9,
          .right_hess = 9};
}

// 0: f0 < 0.5, missing right -> 1, 2
// 1: f1 in {0, 2} goes right, missing left -> 3, 4
// 2: f0 < 100, missing left -> 5, 6 (no row reaches 6)
RegTree hand_tree() {
  RegTree tree = RegTree::new_multi(2, 1);
  tree.expand_node(0, stale_split(0, false, 0.5f));
  const uint32_t words[] = {0b0101};
  tree.expand_categorical(1, stale_split(1, true), words);
  tree.expand_node(2, stale_split(0, true, 100.0f));
  return tree;
}

// The plain path of one row: node ids from the root to its leaf.
std::vector<int32_t> path_of(const DMatrix& dm, uint64_t r) {
  float value[2] = {kNaN, kNaN};
  const RowView row = dm.row(r);
  for (size_t k = 0; k < row.size(); ++k) value[row.col_idx[k]] = row.values[k];
  std::vector<int32_t> path{0};
  if (std::isnan(value[0]) || value[0] >= 0.5f) {
    path.push_back(2);
    path.push_back(std::isnan(value[0]) || value[0] < 100.0f ? 5 : 6);
  } else {
    path.push_back(1);
    const float c = value[1];
    path.push_back(!std::isnan(c) && (c == 0.0f || c == 2.0f) ? 4 : 3);
  }
  return path;
}

struct Sum {
  double g = 0, h = 0;
};

double direct_gain(const Sum& s, double lambda) { return s.h > 0 ? s.g * s.g / (s.h + lambda) : 0; }
double direct_weight(const Sum& s, double lambda) { return s.h > 0 ? -s.g / (s.h + lambda) : 0; }

// Every node's statistics against a direct sum over the rows whose path passes through it.
void expect_direct_sums(const DMatrix& dm, const std::vector<GradientPair>& gpair) {
  const uint64_t rows = dm.num_row();
  std::vector<Sum> expected(7);
  for (uint64_t r = 0; r < rows; ++r) {
    for (const int32_t n : path_of(dm, r)) {
      expected[n].g += gpair[r].grad;
      expected[n].h += gpair[r].hess;
    }
  }
  const TrainParam param = refresh_param();
  for (const bool refresh_leaf : {true, false}) {
    SCOPED_TRACE(refresh_leaf ? "refresh_leaf" : "keep leaves");
    RegTree tree = hand_tree();
    refresh(tree, dm, gpair, param, refresh_leaf);
    for (int32_t n = 0; n < 7; ++n) {
      SCOPED_TRACE(testing::Message() << "node " << n);
      const double w = direct_weight(expected[n], param.lambda);
      EXPECT_EQ(tree.stat(n).sum_hess, static_cast<float>(expected[n].h));
      EXPECT_FLOAT_EQ(tree.stat(n).base_weight, static_cast<float>(w));
      const Node& node = tree.node(n);
      if (node.left != -1) {
        const double loss = direct_gain(expected[node.left], param.lambda) +
                            direct_gain(expected[node.right], param.lambda) -
                            direct_gain(expected[n], param.lambda);
        EXPECT_NEAR(tree.stat(n).loss_chg, loss, 1e-5 * std::max(1.0, std::fabs(loss)));
      } else if (refresh_leaf) {
        EXPECT_FLOAT_EQ(node.split_cond, static_cast<float>(w) * param.eta);
      } else {
        EXPECT_EQ(node.split_cond, 9.0f);
      }
    }
    EXPECT_EQ(tree.stat(6).sum_hess, 0.0f);
    if (refresh_leaf) {
      EXPECT_EQ(tree.node(6).split_cond, 0.0f);
    }
  }
}

TEST(Refresh, StatisticsEqualADirectSumOverEachNode) {
  // Rows that store every cell and rows that do not take different walks.
  for (const double missing_rate : {0.2, 0.0}) {
    SCOPED_TRACE(testing::Message() << "missing rate " << missing_rate);
    Mt19937 rng(17);
    const uint64_t rows = 3 * 4096 + 123;  // several chunks and a short last one
    const DMatrix dm = random_matrix(rows, rng, missing_rate);
    expect_direct_sums(dm, quarter_pairs(rows, rng));
  }
}

// Numerical splits only, leaves at depths 1, 2 and 3:
// 0: f0 < 0.5, missing right -> 1, 2 (leaf)
// 1: f1 < 1.5, missing left -> 3, 4 (leaf)
// 3: f0 < 0.25, missing right -> 5, 6
RegTree numerical_tree() {
  RegTree tree = RegTree::new_multi(2, 1);
  tree.expand_node(0, stale_split(0, false, 0.5f));
  tree.expand_node(1, stale_split(1, true, 1.5f));
  tree.expand_node(3, stale_split(0, false, 0.25f));
  return tree;
}

// The path of row r, walked on the tree's own fields: an absent cell takes the default side, a
// stored NaN fails the test and goes right.
std::vector<int32_t> tree_path_of(const RegTree& tree, const DMatrix& dm, uint64_t r) {
  const RowView row = dm.row(r);
  std::vector<int32_t> path{0};
  int32_t nid = 0;
  while (!tree.node(nid).is_leaf()) {
    const Node& n = tree.node(nid);
    const float* v = nullptr;
    for (size_t k = 0; k < row.size(); ++k) {
      if (row.col_idx[k] == n.split_index) v = &row.values[k];
    }
    const bool left = v == nullptr ? n.default_left : *v < n.split_cond;
    nid = left ? n.left : n.right;
    path.push_back(nid);
  }
  return path;
}

// Rows that store every cell, groups of rows dense enough to be laid out whole, and rows too
// sparse for that are walked three ways. A matrix built by hand may also store NaNs; one of them
// has the bits a whole-row layout gives an absent cell.
TEST(Refresh, NumericalTreesSumEveryKindOfRowAlike) {
  const float kOddNaN = std::bit_cast<float>(uint32_t{0xffc00001u});
  struct Case {
    const char* name;
    double missing_rate;
    double nan_rate;
  } const kCases[] = {
      {"full rows", 0.0, 0.0},
      {"a fifth missing", 0.2, 0.0},
      {"nine tenths missing", 0.9, 0.0},
      {"stored NaNs", 0.2, 0.1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mt19937 rng(31);
    const uint64_t rows = 2 * 4096 + 13;
    DMatrix dm = random_matrix(rows, rng, c.missing_rate);
    for (float& v : dm.values) {
      if (rng.next_f64() < c.nan_rate) v = rng.next_f64() < 0.5 ? kOddNaN : kNaN;
    }
    const std::vector<GradientPair> gpair = quarter_pairs(rows, rng);
    RegTree tree = numerical_tree();
    std::vector<Sum> expected(tree.num_nodes());
    for (uint64_t r = 0; r < rows; ++r) {
      for (const int32_t n : tree_path_of(tree, dm, r)) {
        expected[n].g += gpair[r].grad;
        expected[n].h += gpair[r].hess;
      }
    }
    const TrainParam param = refresh_param();
    refresh(tree, dm, gpair, param, true);
    for (int32_t n = 0; n < static_cast<int32_t>(tree.num_nodes()); ++n) {
      SCOPED_TRACE(testing::Message() << "node " << n);
      EXPECT_EQ(tree.stat(n).sum_hess, static_cast<float>(expected[n].h));
      EXPECT_FLOAT_EQ(tree.stat(n).base_weight,
                      static_cast<float>(direct_weight(expected[n], param.lambda)));
    }
  }
}

// Feature 5 of a two-column matrix: every row, full or not, takes the default side.
TEST(Refresh, SplitOnAFeatureBeyondTheMatrixTakesTheDefaultSide) {
  const DMatrix full = *DMatrix::from_dense(std::vector<float>{1, 2, 3, 4}, 2, 2, kNaN);
  const DMatrix sparse = *DMatrix::from_dense(std::vector<float>{1, kNaN, kNaN, 4}, 2, 2, kNaN);
  const std::vector<GradientPair> gpair = {{-1, 1}, {-2, 2}};
  for (const DMatrix* dm : {&full, &sparse}) {
    for (const bool default_left : {true, false}) {
      SCOPED_TRACE(testing::Message() << (dm == &full ? "full" : "sparse") << " rows, default "
                                      << (default_left ? "left" : "right"));
      RegTree tree = RegTree::new_multi(6, 1);
      tree.expand_node(0, stale_split(5, default_left, 0.5f));
      refresh(tree, *dm, gpair, refresh_param(), true);
      EXPECT_EQ(tree.stat(default_left ? 1 : 2).sum_hess, 3.0f);
      EXPECT_EQ(tree.stat(default_left ? 2 : 1).sum_hess, 0.0f);
    }
  }
}

// More chunks than one wave of path sums holds, with a short last wave: every row still counts.
TEST(Refresh, HessianSumsCoverRowsOfEveryWave) {
  Mt19937 rng(23);
  const uint64_t rows = 65 * 4096 + 77;
  const DMatrix dm = random_matrix(rows, rng);
  const std::vector<GradientPair> gpair = quarter_pairs(rows, rng);
  std::vector<double> expected(7, 0.0);
  for (uint64_t r = 0; r < rows; ++r) {
    for (const int32_t n : path_of(dm, r)) expected[n] += gpair[r].hess;
  }
  RegTree tree = hand_tree();
  refresh(tree, dm, gpair, refresh_param(), true);
  for (int32_t n = 0; n < 7; ++n) {
    SCOPED_TRACE(testing::Message() << "node " << n);
    EXPECT_EQ(tree.stat(n).sum_hess, static_cast<float>(expected[n]));
  }
}

TEST(Refresh, SingleLeafTakesTheWeightOfAllRows) {
  // G = -4, H = 3 with lambda 1: weight 1, leaf value 0.3.
  const DMatrix dm = *DMatrix::from_dense(std::vector<float>{1, kNaN, 3}, 3, 1, kNaN);
  const std::vector<GradientPair> gpair = {{-2, 1}, {-3, 0.5}, {1, 1.5}};
  RegTree tree = RegTree::new_multi(1, 1);
  refresh(tree, dm, gpair, refresh_param(), true);
  ASSERT_EQ(tree.num_nodes(), 1u);
  EXPECT_EQ(tree.stat(0).base_weight, 1.0f);
  EXPECT_EQ(tree.stat(0).sum_hess, 3.0f);
  EXPECT_EQ(tree.stat(0).loss_chg, 0.0f);
  EXPECT_EQ(tree.node(0).split_cond, 0.3f);
}

TEST(Refresh, RegularisationReachesWeightsAndGains) {
  // Root leaf of G = -4, H = 3: alpha 1 gives T = -3 and weight 3/4; a step cap of 0.5 wins.
  const DMatrix dm = *DMatrix::from_dense(std::vector<float>{1, 2}, 2, 1, kNaN);
  const std::vector<GradientPair> gpair = {{-1, 1}, {-3, 2}};
  struct Case {
    const char* name;
    float alpha, max_delta_step, weight;
  } const kCases[] = {
      {"l1", 1.0f, 0.0f, 0.75f},
      {"capped step", 0.0f, 0.5f, 0.5f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TrainParam param = refresh_param();
    param.alpha = c.alpha;
    param.max_delta_step = c.max_delta_step;
    RegTree tree = RegTree::new_multi(1, 1);
    refresh(tree, dm, gpair, param, true);
    EXPECT_EQ(tree.stat(0).base_weight, c.weight);
    EXPECT_EQ(tree.node(0).split_cond, c.weight * 0.3f);
  }
}

TEST(Refresh, NoRowsChangeNothing) {
  const DMatrix dm = *DMatrix::from_dense(std::vector<float>{}, 0, 2, kNaN);
  RegTree tree = hand_tree();
  const RegTree before = tree;
  refresh(tree, dm, {}, refresh_param(), true);
  for (size_t n = 0; n < tree.num_nodes(); ++n) {
    EXPECT_EQ(tree.stat(n).sum_hess, before.stat(n).sum_hess);
    EXPECT_EQ(tree.node(n).split_cond, before.node(n).split_cond);
  }
}

TEST(Refresh, SameTotalsForAnyThreadCount) {
  for (const double missing_rate : {0.2, 0.0}) {
    Mt19937 rng(29);
    const uint64_t rows = 5 * 4096 + 7;
    const DMatrix dm = random_matrix(rows, rng, missing_rate);
    std::vector<GradientPair> gpair(rows);
    for (auto& p : gpair) {
      p.grad = static_cast<float>(rng.next_f64() * 2 - 1);
      p.hess = static_cast<float>(rng.next_f64());
    }
    auto refreshed = [&](size_t threads) {
      RegTree tree = hand_tree();
      pool(threads).install([&] { refresh(tree, dm, gpair, refresh_param(), true); });
      return tree;
    };
    const RegTree one = refreshed(1);
    for (const size_t threads : {2u, 8u}) {
      const RegTree many = refreshed(threads);
      for (size_t n = 0; n < one.num_nodes(); ++n) {
        SCOPED_TRACE(testing::Message() << "missing rate " << missing_rate << ", " << threads
                                        << " threads, node " << n);
        EXPECT_EQ(std::bit_cast<uint32_t>(one.stat(n).sum_hess),
                  std::bit_cast<uint32_t>(many.stat(n).sum_hess));
        EXPECT_EQ(std::bit_cast<uint32_t>(one.stat(n).base_weight),
                  std::bit_cast<uint32_t>(many.stat(n).base_weight));
        EXPECT_EQ(std::bit_cast<uint32_t>(one.stat(n).loss_chg),
                  std::bit_cast<uint32_t>(many.stat(n).loss_chg));
        EXPECT_EQ(std::bit_cast<uint32_t>(one.node(n).split_cond),
                  std::bit_cast<uint32_t>(many.node(n).split_cond));
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
