// Margin prediction against hand-built trees and a plain row-by-row reference walk.
#include "kestrum/predictor/predictor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A matrix from explicit CSR rows, so stored NaN values and absent cells can both appear.
DMatrix csr(uint64_t cols, const std::vector<std::vector<std::pair<uint32_t, float>>>& rows) {
  // Each row appends its cells and then the running count of values as its end offset. An empty
  // row therefore adds no cells and repeats the previous offset, and a NaN listed here is stored
  // as a value, unlike an absent cell.
  DMatrix m;
  m.info.num_col = cols;
  m.info.num_row = rows.size();
  for (const auto& row : rows) {
    for (const auto& [c, v] : row) {
      m.col_idx.push_back(c);
      m.values.push_back(v);
    }
    m.row_ptr.push_back(m.values.size());
  }
  return m;
}

// Feature 0 below 0.5 goes left (leaf 1), else right (leaf 2); missing goes left.
RegTree stump(uint64_t cols, float left = 1.0f, float right = 2.0f) {
  // One output per leaf; split_index is left at its default.
  RegTree tree = RegTree::new_multi(cols, 1);
  tree.expand_node(0, {.default_left = true,
                       .split_cond = 0.5f,
                       .left_leaf = left,
                       .right_leaf = right,
                       .loss_chg = 1.0f,
                       .sum_hess = 2.0f,
                       .left_hess = 1.0f,
                       .right_hess = 1.0f});
  return tree;
}

// Tests that leave tree_group and weights empty expect every tree in group 0 with weight 1, as the
// stump margins 1.25 and 2.25 from base 0.25 show.
GBTreeModel model_of(std::vector<RegTree> trees, uint64_t groups,
                     std::vector<uint32_t> tree_group = {}, std::vector<float> weights = {}) {
  GBTreeModel model;
  model.num_output_group = groups;
  model.trees = std::move(trees);
  model.tree_group = std::move(tree_group);
  model.tree_weights = std::move(weights);
  return model;
}

// With 2 rows, a matrix margin of rows × groups values is used as is, and one of rows values is
// repeated across each row's groups. Any other length is ignored and the base margins are repeated
// per row. Base margins fewer than the groups broadcast their first value, and none at all give
// 0.5.
TEST(InitMargin, ChoosesTheMatrixMarginOrTheBaseMargins) {
  struct Case {
    const char* name;
    std::optional<std::vector<float>> matrix_margin;
    std::vector<float> base;
    uint64_t groups;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"one per row and group", std::vector<float>{1, 2, 3, 4}, {9}, 2, {1, 2, 3, 4}},
      {"one per row repeats per group", std::vector<float>{1, 2}, {9}, 2, {1, 1, 2, 2}},
      {"wrong length is ignored", std::vector<float>{1, 2, 3}, {7, 8}, 2, {7, 8, 7, 8}},
      {"short base margins take their first", std::nullopt, {7}, 3, {7, 7, 7, 7, 7, 7}},
      {"no base margins give 0.5", std::nullopt, {}, 1, {0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two empty rows; the third init_margin argument is that row count.
    DMatrix m = csr(1, {{}, {}});
    m.info.base_margin = c.matrix_margin;
    EXPECT_EQ(predictor::init_margin(m, c.base, 2, c.groups), c.expected);
  }
}

TEST(PredictMargin, RoutesMissingNaNAndThresholds) {
  // With base 0.25, 0.49 goes left to 1.25 and 0.5 goes right to 2.25, since the test is strictly
  // below. A row without feature 0 and an empty row take the default left. A stored NaN is not
  // absent: it fails the comparison and goes right.
  const DMatrix m = csr(2, {{{0, 0.49f}}, {{0, 0.5f}}, {{1, 3.0f}}, {{0, kNaN}}, {}});
  const auto model = model_of(
      [] {
        std::vector<RegTree> t;
        t.push_back(stump(2));
        return t;
      }(),
      1);
  const std::vector<float> base{0.25f};
  // The last two arguments select the tree range, here the one tree.
  EXPECT_EQ(predictor::predict_margin(model, m, base, 0, 1),
            (std::vector<float>{1.25f, 2.25f, 1.25f, 2.25f, 1.25f}));
  // No trees: the starting margins alone.
  EXPECT_EQ(predictor::predict_margin(model, m, base, 0, 0), std::vector<float>(5, 0.25f));
}

TEST(PredictMargin, CategoricalSplitsTestTheCategoryBit) {
  RegTree tree = RegTree::new_multi(1, 1);
  // Only bit 2 is set, so category 2 goes to the right leaf (1).
  const uint32_t words[] = {0b100};
  tree.expand_categorical(0,
                          {.left_leaf = -1.0f,
                           .right_leaf = 1.0f,
                           .loss_chg = 1.0f,
                           .sum_hess = 2.0f,
                           .left_hess = 1.0f,
                           .right_hess = 1.0f},
                          words);
  std::vector<RegTree> trees;
  trees.push_back(std::move(tree));
  const auto model = model_of(std::move(trees), 1);
  // 2.0 and 2.9 (read as category 2) go right, while 1 and 3 have clear bits. 32 lies beyond the
  // single word's 32 bits, and -1, NaN and 16777216 are also sent left. The empty row goes right.
  const DMatrix m = csr(1, {{{0, 2.0f}},
                            {{0, 2.9f}},
                            {{0, 1.0f}},
                            {{0, 3.0f}},
                            {{0, 32.0f}},
                            {{0, -1.0f}},
                            {{0, kNaN}},
                            {{0, 16777216.0f}},
                            {}});
  const std::vector<float> zero{0.0f};
  EXPECT_EQ(predictor::predict_margin(model, m, zero, 0, 1),
            (std::vector<float>{1, 1, -1, -1, -1, -1, -1, -1, 1}));
}

TEST(PredictMargin, GroupsWeightsAndLeafVectors) {
  std::vector<RegTree> trees;
  trees.push_back(stump(1, 1.0f, 2.0f));
  trees.push_back(stump(1, 10.0f, 20.0f));
  RegTree multi = RegTree::new_multi(1, 2);
  const float left[] = {100.0f, 200.0f};
  const float right[] = {300.0f, 400.0f};
  multi.expand_node_multi(0,
                          {.default_left = true,
                           .split_cond = 0.5f,
                           .loss_chg = 1.0f,
                           .sum_hess = 2.0f,
                           .left_hess = 1.0f,
                           .right_hess = 1.0f},
                          left, right);
  trees.push_back(std::move(multi));
  // tree_group puts the multi-output tree in group 0, yet its leaf vector reaches both groups; row
  // 1 gets 2 + 300 and 20 × 0.5 + 400.
  const auto model = model_of(std::move(trees), 2, {0, 1, 0}, {1.0f, 0.5f, 1.0f});
  const DMatrix m = csr(1, {{{0, 0.0f}}, {{0, 1.0f}}});
  const std::vector<float> zero{0.0f};
  // Row 0: group 0 gets 1 + 100, group 1 gets 10 × 0.5 + 200; row 1 goes right everywhere.
  EXPECT_EQ(predictor::predict_margin(model, m, zero, 0, 3),
            (std::vector<float>{101.0f, 205.0f, 302.0f, 410.0f}));
  std::vector<float> cache(4, 0.0f);
  // A factor of -1 subtracts the leaf vectors from a zero cache: row 0 gets the negated left
  // vector, row 1 the negated right.
  add_tree_predictions(model.trees[2], m, cache, 2, 0, -1.0f);
  EXPECT_EQ(cache, (std::vector<float>{-100.0f, -200.0f, -300.0f, -400.0f}));
}

// A random tree of the given depth over `cols` features, thresholds in [0, 1).
RegTree random_tree(Mt19937& rng, uint64_t cols, int depth) {
  // Grows level by level from the root, and each frontier node stays a leaf with probability 0.2,
  // so trees are ragged. Each split draws a feature below cols, a default direction, a threshold
  // in [0, 1) and leaf values in [-0.5, 0.5).
  RegTree tree = RegTree::new_multi(cols, 1);
  std::vector<uint64_t> frontier{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<uint64_t> next;
    for (const uint64_t nid : frontier) {
      if (rng.next_f64() < 0.2) continue;
      const auto f = static_cast<uint32_t>(uniform_int_below(rng, cols));
      tree.expand_node(nid, {.split_index = f,
                             .default_left = rng.next_f64() < 0.5,
                             .split_cond = static_cast<float>(rng.next_f64()),
                             .left_leaf = static_cast<float>(rng.next_f64() - 0.5),
                             .right_leaf = static_cast<float>(rng.next_f64() - 0.5),
                             .loss_chg = 1.0f,
                             .sum_hess = 1.0f,
                             .left_hess = 0.5f,
                             .right_hess = 0.5f});
      // The new children, read back from the tree, form the next level's frontier.
      next.push_back(static_cast<uint64_t>(tree.node(nid).left));
      next.push_back(static_cast<uint64_t>(tree.node(nid).right));
    }
    frontier = std::move(next);
  }
  return tree;
}

DMatrix random_matrix(Mt19937& rng, uint64_t rows, uint64_t cols, double missing) {
  std::vector<float> values(rows * cols);
  for (float& v : values) {
    // Each cell is NaN with probability `missing`, else drawn from [0, 1).
    v = rng.next_f64() < missing ? kNaN : static_cast<float>(rng.next_f64());
  }
  // The result is dereferenced without a check, so building must succeed for these shapes.
  return *DMatrix::from_dense(values, rows, cols, kNaN);
}

// The obvious walk: one row after another, one tree after another, through RegTree's own
// routing.
std::vector<float> reference_margin(const GBTreeModel& model, const DMatrix& m, float base) {
  // A single base value fills a row-major rows × groups output. Trees are added one at a time in
  // model order, row by row, reading single-output leaves only, which fixes the exact sequence of
  // float additions per cell.
  const uint64_t groups = model.groups();
  std::vector<float> out(m.num_row() * groups, base);
  for (size_t t = 0; t < model.trees.size(); ++t) {
    for (uint64_t r = 0; r < m.num_row(); ++r) {
      const uint64_t leaf = model.trees[t].find_leaf(m.row(r));
      float& o = out[r * groups + model.group_of(t)];
      o = model.trees[t].leaf_value(leaf) * model.weight_of(t) + o;
    }
  }
  return out;
}

// `count` random trees of depth `depth` over `cols` columns, tree t in group t % groups, every
// fourth tree weighted 0.5.
GBTreeModel random_model(Mt19937& rng, int count, uint64_t groups, uint64_t cols, int depth) {
  std::vector<RegTree> trees;
  std::vector<uint32_t> tree_groups;
  std::vector<float> weights;
  for (int t = 0; t < count; ++t) {
    trees.push_back(random_tree(rng, cols, depth));
    // Tree t joins group t % groups; every fourth tree, starting with tree 0, has weight 0.5.
    tree_groups.push_back(static_cast<uint32_t>(static_cast<uint64_t>(t) % groups));
    weights.push_back(t % 4 == 0 ? 0.5f : 1.0f);
  }
  return model_of(std::move(trees), groups, tree_groups, weights);
}

// Seed 7 fixes 30 trees in 3 groups over 6 features, plus the matrices. The result must equal the
// reference bit for bit on 1, 2 and 8 threads, so threading may not reorder any cell's additions.
TEST(PredictMargin, MatchesTheReferenceWalkBitForBit) {
  Mt19937 rng(7);
  const auto model = random_model(rng, 30, 3, 6, 5);
  for (const double missing : {0.0, 0.3}) {
    SCOPED_TRACE(missing);
    const DMatrix m = random_matrix(rng, 1000, 6, missing);
    const std::vector<float> base{0.5f};
    const auto expected = reference_margin(model, m, 0.5f);
    for (const size_t threads : {1, 2, 8}) {
      const auto got = pool(threads).install(
          [&] { return predictor::predict_margin(model, m, base, 0, model.trees.size()); });
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // bit_cast compares raw bits, so even -0 against 0 counts as a mismatch; ASSERT stops at
        // the first bad index, which is streamed.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i])) << i;
      }
    }
  }
}

// Margins moved in steps, several matrices at a time, hold what one prediction with every tree
// gives, wherever the steps split the trees.
TEST(AddTrees, StepsOverSeveralMatricesEqualOnePrediction) {
  Mt19937 rng(9);
  const auto model = random_model(rng, 12, 2, 5, 4);
  const DMatrix dense = random_matrix(rng, 700, 5, 0.0);
  const DMatrix sparse = random_matrix(rng, 300, 5, 0.4);
  const std::vector<float> base{0.5f};
  // Split points 0 and all trees leave one step empty, while 1 and 7 split unevenly; each split
  // starts from fresh margins.
  for (const size_t split : {size_t{0}, size_t{1}, size_t{7}, model.trees.size()}) {
    SCOPED_TRACE(split);
    std::vector<float> a = predictor::init_margin(dense, base, dense.num_row(), 2);
    std::vector<float> b = predictor::init_margin(sparse, base, sparse.num_row(), 2);
    // add_trees must write through to a and b, since those vectors are what is checked afterwards.
    const std::vector<predictor::MatrixMargins> sets{{dense, a}, {sparse, b}};
    pool(4).install([&] {
      // The ranges [0, split) and [split, end) together must give the same bits as one prediction
      // with every tree.
      predictor::add_trees(model, 0, split, sets);
      predictor::add_trees(model, split, model.trees.size(), sets);
    });
    for (const auto& [m, got] : {std::pair{&dense, &a}, std::pair{&sparse, &b}}) {
      const auto expected = reference_margin(model, *m, 0.5f);
      ASSERT_EQ(got->size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i]), std::bit_cast<uint32_t>(expected[i])) << i;
      }
    }
  }
}

TEST(PredictMargin, FeaturesBeyondTheMatrixCountAsMissing) {
  RegTree tree = RegTree::new_multi(3, 1);
  // The tree splits on feature 2 while the matrix has only columns 0 and 1. default_left is unset,
  // and the expected 2 shows the absent feature going right.
  tree.expand_node(0, {.split_index = 2,
                       .split_cond = 0.5f,
                       .left_leaf = 1.0f,
                       .right_leaf = 2.0f,
                       .loss_chg = 1.0f,
                       .sum_hess = 2.0f,
                       .left_hess = 1.0f,
                       .right_hess = 1.0f});
  std::vector<RegTree> trees;
  trees.push_back(std::move(tree));
  const auto model = model_of(std::move(trees), 1);
  const std::vector<float> values{0.1f, 0.2f};
  const DMatrix narrow = *DMatrix::from_dense(values, 1, 2, kNaN);
  const std::vector<float> zero{0.0f};
  EXPECT_EQ(predictor::predict_margin(model, narrow, zero, 0, 1), std::vector<float>{2.0f});
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(PredictMargin, WideSparseMatricesWalkTheirRows) {
  // More columns than a dense row block holds: rows are searched in place.
  const uint64_t cols = 5000;
  RegTree tree = RegTree::new_multi(cols, 1);
  // The root tests feature 4999 and sends absent values left. Its left leaf gets no value, and the
  // expected 0 for rows 3 and 4 shows that leaf is zero.
  tree.expand_node(0, {.split_index = 4999,
                       .default_left = true,
                       .split_cond = 0.5f,
                       .loss_chg = 1.0f,
                       .sum_hess = 2.0f,
                       .left_hess = 1.0f,
                       .right_hess = 1.0f});
  // Node 2 must be the root's right child: rows 0 and 1 reach it and split on feature 3 at 0.25,
  // and row 2 lacks feature 3 and, with default_left unset, lands on 20.
  tree.expand_node(2, {.split_index = 3,
                       .split_cond = 0.25f,
                       .left_leaf = 10.0f,
                       .right_leaf = 20.0f,
                       .loss_chg = 1.0f,
                       .sum_hess = 1.0f,
                       .left_hess = 0.5f,
                       .right_hess = 0.5f});
  std::vector<RegTree> trees;
  trees.push_back(std::move(tree));
  const auto model = model_of(std::move(trees), 1);
  const DMatrix m = csr(cols, {{{3, 0.1f}, {4999, 0.7f}},
                               {{3, 0.3f}, {4999, 0.7f}},
                               {{4999, 0.7f}},
                               {{3, 0.1f}},
                               {{4999, 0.2f}}});
  const std::vector<float> zero{0.0f};
  EXPECT_EQ(predictor::predict_margin(model, m, zero, 0, 1),
            (std::vector<float>{10.0f, 20.0f, 20.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace kestrum
