// The regression tree: expansion, numerical and categorical routing, multi-target leaves,
// broken invariants, pruning by gain and depth, and copies that own their arrays.
#include "kestrum/tree/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "fixtures/special_values.h"

namespace kestrum {
namespace {

using fixtures::kNaN;

// One sparse row holding at most one feature.
struct OneFeatureRow {
  std::vector<uint32_t> cols;
  std::vector<float> vals;
  OneFeatureRow(uint32_t feature, std::optional<float> value) {
    if (value) {
      cols.push_back(feature);
      vals.push_back(*value);
    }
  }
  RowView view() const { return {cols, vals}; }
};

TEST(RegTree, NewMultiHoldsOnlyTheRootLeaf) {
  struct Case {
    uint64_t requested;
    uint64_t targets;
    size_t leaf_values;
  };
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 0}, Case{3, 3, 3}}) {
    SCOPED_TRACE(c.requested);
    const RegTree tree = RegTree::new_multi(7, c.requested);
    EXPECT_EQ(tree.n_targets(), c.targets);
    EXPECT_EQ(tree.num_feature(), 7u);
    ASSERT_EQ(tree.num_nodes(), 1u);
    const Node& root = tree.node(0);
    EXPECT_EQ(root.parent, -1);
    EXPECT_TRUE(root.is_leaf());
    EXPECT_EQ(root.right, -1);
    EXPECT_EQ(root.split_index, 0u);
    EXPECT_EQ(root.split_cond, 0.0f);
    EXPECT_FALSE(root.default_left);
    EXPECT_EQ(tree.depth(0), 0);
    EXPECT_FALSE(tree.is_deleted(0));
    EXPECT_FALSE(tree.is_categorical(0));
    EXPECT_TRUE(tree.categories().empty());
    EXPECT_EQ(tree.leaf_vectors().size(), c.leaf_values);
    for (float v : tree.leaf_vectors()) EXPECT_EQ(v, 0.0f);
  }
}

TEST(RegTree, ExpandNodeAllocatesLeftThenRightChild) {
  RegTree tree = RegTree::new_multi(4, 1);
  tree.expand_node(0, {.split_index = 2,
                       .default_left = true,
                       .split_cond = 0.5f,
                       .base_weight = 1.25f,
                       .left_leaf = -0.3f,
                       .right_leaf = 0.6f,
                       .loss_chg = 3.5f,
                       .sum_hess = 10.0f,
                       .left_hess = 4.0f,
                       .right_hess = 6.0f});
  ASSERT_EQ(tree.num_nodes(), 3u);
  const Node& root = tree.node(0);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_EQ(root.split_index, 2u);
  EXPECT_TRUE(root.default_left);
  EXPECT_EQ(root.split_cond, 0.5f);
  EXPECT_EQ(tree.node(1).parent, 0);
  EXPECT_EQ(tree.node(2).parent, 0);
  EXPECT_EQ(tree.depth(1), 1);
  EXPECT_EQ(tree.depth(2), 1);
  EXPECT_EQ(tree.leaf_value(1), -0.3f);
  EXPECT_EQ(tree.leaf_value(2), 0.6f);
  EXPECT_EQ(tree.stat(0).loss_chg, 3.5f);
  EXPECT_EQ(tree.stat(0).sum_hess, 10.0f);
  EXPECT_EQ(tree.stat(0).base_weight, 1.25f);
  EXPECT_EQ(tree.stat(1).loss_chg, 0.0f);
  EXPECT_EQ(tree.stat(1).sum_hess, 4.0f);
  EXPECT_EQ(tree.stat(1).base_weight, -0.3f);
  EXPECT_EQ(tree.stat(2).loss_chg, 0.0f);
  EXPECT_EQ(tree.stat(2).sum_hess, 6.0f);

  // A second level keeps ids dense and depths growing.
  tree.expand_node(2, {.split_index = 1,
                       .split_cond = 7.0f,
                       .left_leaf = 0.1f,
                       .right_leaf = 0.2f,
                       .loss_chg = 1.0f,
                       .sum_hess = 6.0f,
                       .left_hess = 3.0f,
                       .right_hess = 3.0f});
  EXPECT_EQ(tree.node(2).left, 3);
  EXPECT_EQ(tree.node(2).right, 4);
  EXPECT_EQ(tree.depth(4), 2);
}

TEST(RegTree, NumericalRouting) {
  RegTree tree = RegTree::new_multi(3, 1);
  tree.expand_node(0, {.split_index = 1,
                       .split_cond = 0.5f,
                       .loss_chg = 1,
                       .sum_hess = 2,
                       .left_hess = 1,
                       .right_hess = 1});
  RegTree left_default = RegTree::new_multi(3, 1);
  left_default.expand_node(0, {.split_index = 1,
                               .default_left = true,
                               .split_cond = 0.5f,
                               .loss_chg = 1,
                               .sum_hess = 2,
                               .left_hess = 1,
                               .right_hess = 1});
  struct Case {
    const char* name;
    std::optional<float> value;
    uint64_t expected;  // right-default tree
    uint64_t expected_left_default;
  };
  const Case cases[] = {
      {"below", 0.49f, 1, 1},    {"at threshold", 0.5f, 2, 2},    {"NaN", kNaN, 2, 2},
      {"-inf", -INFINITY, 1, 1}, {"missing", std::nullopt, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneFeatureRow row(1, c.value);
    EXPECT_EQ(tree.next_node(0, row.view()), c.expected);
    EXPECT_EQ(left_default.next_node(0, row.view()), c.expected_left_default);
  }
  // Another feature present in the row does not count as the split feature.
  const OneFeatureRow other(2, 0.0f);
  EXPECT_EQ(tree.next_node(0, other.view()), 2u);
  EXPECT_EQ(left_default.next_node(0, other.view()), 1u);
}

TEST(RegTree, CategoricalRoutingReadsTheNodesOwnWords) {
  RegTree tree = RegTree::new_multi(2, 1);
  // Root: a two-word split on feature 1 so the next node's words start at offset 2.
  const uint32_t root_words[] = {0b1u, 0b10u};  // categories 0 and 33 go right
  tree.expand_categorical(
      0, {.split_index = 1, .loss_chg = 1, .sum_hess = 2, .left_hess = 1, .right_hess = 1},
      root_words);
  const uint32_t words[] = {0b100u};  // category 2 goes right
  tree.expand_categorical(
      1,
      {.default_left = true, .loss_chg = 1, .sum_hess = 1, .left_hess = 0.5f, .right_hess = 0.5f},
      words);

  EXPECT_TRUE(tree.is_categorical(0));
  EXPECT_TRUE(tree.is_categorical(1));
  EXPECT_FALSE(tree.is_categorical(2));
  EXPECT_EQ(std::bit_cast<uint32_t>(tree.node(0).split_cond), 1u);
  EXPECT_EQ(tree.cat_segment(0).offset, 0u);
  EXPECT_EQ(tree.cat_segment(0).length, 2u);
  EXPECT_EQ(tree.cat_segment(1).offset, 2u);
  EXPECT_EQ(tree.cat_segment(1).length, 1u);
  EXPECT_EQ(tree.cat_segment(2).length, 0u);
  ASSERT_EQ(tree.node_categories(1).size(), 1u);
  EXPECT_EQ(tree.node_categories(1)[0], 0b100u);

  struct Case {
    const char* name;
    std::optional<float> value;
    bool right;
  };
  const Case node1_cases[] = {
      {"2", 2.0f, true},
      {"2.9 truncates", 2.9f, true},
      {"1", 1.0f, false},
      {"3", 3.0f, false},
      {"32 beyond words", 32.0f, false},
      {"-1", -1.0f, false},
      {"NaN", kNaN, false},
      {"2^24", 16777216.0f, false},
      {"missing follows default_left", std::nullopt, false},
  };
  const Node& n1 = tree.node(1);
  for (const Case& c : node1_cases) {
    SCOPED_TRACE(c.name);
    const OneFeatureRow row(0, c.value);
    EXPECT_EQ(tree.next_node(1, row.view()), static_cast<uint64_t>(c.right ? n1.right : n1.left));
  }
  const Case root_cases[] = {
      {"0", 0.0f, true},
      {"33 in the second word", 33.0f, true},
      {"2 belongs to the other node", 2.0f, false},
      {"missing goes right", std::nullopt, true},
  };
  for (const Case& c : root_cases) {
    SCOPED_TRACE(c.name);
    const OneFeatureRow row(1, c.value);
    EXPECT_EQ(tree.next_node(0, row.view()), c.right ? 2u : 1u);
  }
}

TEST(RegTree, EmptyCategorySetSendsPresentRowsLeft) {
  RegTree tree = RegTree::new_multi(1, 1);
  tree.expand_categorical(0, {.loss_chg = 1, .sum_hess = 2, .left_hess = 1, .right_hess = 1}, {});
  EXPECT_EQ(tree.next_node(0, OneFeatureRow(0, 0.0f).view()), 1u);
  EXPECT_EQ(tree.next_node(0, OneFeatureRow(0, std::nullopt).view()), 2u);
}

TEST(RegTree, FindLeafWalksFromTheRoot) {
  // Root on feature 0 at 1.0; its right child on feature 1 at 5.0.
  RegTree tree = RegTree::new_multi(2, 1);
  tree.expand_node(0, {.split_cond = 1.0f,
                       .left_leaf = 0.1f,
                       .right_leaf = 0.2f,
                       .loss_chg = 1,
                       .sum_hess = 3,
                       .left_hess = 1,
                       .right_hess = 2});
  tree.expand_node(2, {.split_index = 1,
                       .default_left = true,
                       .split_cond = 5.0f,
                       .left_leaf = 0.3f,
                       .right_leaf = 0.4f,
                       .loss_chg = 1,
                       .sum_hess = 2,
                       .left_hess = 1,
                       .right_hess = 1});
  struct Case {
    std::vector<uint32_t> cols;
    std::vector<float> vals;
    uint64_t leaf;
  };
  const Case cases[] = {
      {{0, 1}, {0.5f, 9.0f}, 1},
      {{0, 1}, {2.0f, 4.0f}, 3},
      {{0, 1}, {2.0f, 6.0f}, 4},
      {{0}, {2.0f}, 3},  // feature 1 missing: default left
      {{}, {}, 3},       // feature 0 missing: right, then left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.find_leaf(RowView{c.cols, c.vals}), c.leaf);
  }
}

TEST(RegTree, MultiTargetExpansionWritesChildVectors) {
  RegTree tree = RegTree::new_multi(3, 2);
  const float root[] = {0.5f, -0.5f};
  std::ranges::copy(root, tree.leaf_vector(0).begin());
  const float left[] = {1.0f, 2.0f};
  const float right[] = {-3.0f, 4.0f};
  tree.expand_node_multi(0,
                         {.split_index = 2,
                          .split_cond = 0.25f,
                          .base_weight = 0.7f,
                          .loss_chg = 5.0f,
                          .sum_hess = 8.0f,
                          .left_hess = 3.0f,
                          .right_hess = 5.0f},
                         left, right);
  ASSERT_EQ(tree.leaf_vectors().size(), 6u);
  const std::vector<float> expected = {0.5f, -0.5f, 1.0f, 2.0f, -3.0f, 4.0f};
  EXPECT_EQ(std::vector<float>(tree.leaf_vectors().begin(), tree.leaf_vectors().end()), expected);
  EXPECT_EQ(tree.leaf_value(1), 0.0f);  // leaf values live in the vectors
  EXPECT_EQ(tree.stat(0).base_weight, 0.7f);
  EXPECT_EQ(tree.stat(1).sum_hess, 3.0f);
  EXPECT_EQ(tree.stat(2).sum_hess, 5.0f);

  // Routing ignores the target count.
  const std::vector<uint32_t> cols = {2};
  const std::vector<float> vals = {0.3f};
  EXPECT_EQ(tree.find_leaf(RowView{cols, vals}), 2u);
  // A node appended on its own starts with a zero vector, one level deeper than its parent.
  const uint64_t extra = tree.alloc_node(2);
  EXPECT_EQ(extra, 3u);
  EXPECT_EQ(tree.depth(extra), 2);
  ASSERT_EQ(tree.leaf_vector(extra).size(), 2u);
  for (float v : tree.leaf_vector(extra)) EXPECT_EQ(v, 0.0f);
}

TEST(RegTree, SingleTargetMultiExpansionUsesTheFirstElement) {
  RegTree tree = RegTree::new_multi(1, 1);
  const float left[] = {1.5f};
  const float right[] = {-2.5f};
  tree.expand_node_multi(0, {.loss_chg = 1, .sum_hess = 2, .left_hess = 1, .right_hess = 1}, left,
                         right);
  EXPECT_EQ(tree.leaf_value(1), 1.5f);
  EXPECT_EQ(tree.leaf_value(2), -2.5f);
  EXPECT_TRUE(tree.leaf_vectors().empty());
}

TEST(RegTreeDeathTest, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegTree tree = RegTree::new_multi(1, 2);
  const float one[] = {1.0f};
  const float two[] = {1.0f, 2.0f};
  EXPECT_DEATH(tree.expand_node_multi(0, {}, one, two), "leaf vector");
  EXPECT_DEATH(tree.node(5), "out of range");
  EXPECT_DEATH(tree.next_node_by_value(0, 1.0f), "through a leaf");
  tree.expand_node_multi(0, {}, two, two);
  EXPECT_DEATH(tree.expand_node_multi(0, {}, two, two), "leaf");
}

// Splits node `nid` with the given loss change; base weight marks the node for the checks.
void split(RegTree& tree, uint64_t nid, float loss_chg) {
  tree.expand_node(nid, {.split_index = 3,
                         .split_cond = 0.5f,
                         .base_weight = 10.0f + static_cast<float>(nid),
                         .left_leaf = 0.1f,
                         .right_leaf = 0.2f,
                         .loss_chg = loss_chg,
                         .sum_hess = 2.0f,
                         .left_hess = 1.0f,
                         .right_hess = 1.0f});
}

TEST(RegTreePrune, CollapsesWeakSplitsAndCountsRemovedNodes) {
  struct Case {
    const char* name;
    float root_loss;
    float gamma;
    uint64_t removed;
  };
  const Case cases[] = {
      {"loss below gamma", 1.0f, 1.5f, 2},
      {"loss equal to gamma is kept", 1.0f, 1.0f, 0},
      {"gamma 0 keeps positive loss", 1.0f, 0.0f, 0},
      {"gamma 0 removes negative loss", -0.5f, 0.0f, 2},
      {"NaN loss is kept", kNaN, 100.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegTree tree = RegTree::new_multi(4, 1);
    split(tree, 0, c.root_loss);
    EXPECT_EQ(tree.prune(c.gamma, 0, 0.3f), c.removed);
    if (c.removed == 0) {
      EXPECT_FALSE(tree.node(0).is_leaf());
      continue;
    }
    EXPECT_TRUE(tree.node(0).is_leaf());
    EXPECT_EQ(tree.node(0).right, -1);
    EXPECT_EQ(tree.leaf_value(0), 10.0f * 0.3f);
    EXPECT_EQ(tree.node(0).split_index, 3u);  // the collapsed node keeps its split fields
    for (uint64_t child : {1u, 2u}) {
      EXPECT_TRUE(tree.is_deleted(child));
      EXPECT_EQ(tree.node(child).split_index, kPrunedSplitIndex);
      EXPECT_TRUE(tree.node(child).default_left);
    }
    EXPECT_EQ(tree.num_nodes(), 3u);  // slots are kept
  }
}

TEST(RegTreePrune, SingleLeafTreeIsUnchanged) {
  RegTree tree = RegTree::new_multi(1, 1);
  EXPECT_EQ(tree.prune(10.0f, 1, 0.3f), 0u);
  EXPECT_EQ(tree.num_nodes(), 1u);
}

TEST(RegTreePrune, ChainCollapsesInOneCall) {
  // 0 -> {1, 2}, 2 -> {3, 4}, 4 -> {5, 6}: every split below gamma.
  RegTree tree = RegTree::new_multi(4, 1);
  split(tree, 0, 0.1f);
  split(tree, 2, 0.2f);
  split(tree, 4, 0.3f);
  EXPECT_EQ(tree.prune(1.0f, 0, 0.5f), 6u);
  EXPECT_TRUE(tree.node(0).is_leaf());
  EXPECT_EQ(tree.leaf_value(0), 10.0f * 0.5f);
  for (uint64_t i = 1; i < 7; ++i) EXPECT_TRUE(tree.is_deleted(i));
  // A second call finds nothing left to remove.
  EXPECT_EQ(tree.prune(1.0f, 0, 0.5f), 0u);
}

TEST(RegTreePrune, StrongSplitStopsTheWalkUpwards) {
  // The root is strong; its right child is weak with two leaf children.
  RegTree tree = RegTree::new_multi(4, 1);
  split(tree, 0, 5.0f);
  split(tree, 2, 0.1f);
  EXPECT_EQ(tree.prune(1.0f, 0, 1.0f), 2u);
  EXPECT_FALSE(tree.node(0).is_leaf());
  EXPECT_TRUE(tree.node(2).is_leaf());
  EXPECT_EQ(tree.leaf_value(2), 12.0f);
  EXPECT_FALSE(tree.is_deleted(2));
}

TEST(RegTreePrune, MaxDepthRemovesSplitsWhoseChildrenAreTooDeep) {
  // A full tree of depth 3 (splits at depths 0, 1, 2, nodes 0 to 6; leaves 7 to 14), every split
  // strong: only the depth test collapses anything. A negative depth collapses every split whose
  // children are leaves, which in the end is all of them.
  struct Case {
    const char* name;
    int32_t max_depth;
    uint64_t removed;
    uint64_t first_leaf;  // nodes below it remain splits, it and the nodes up to 14 are leaves
  } const kCases[] = {
      {"0 tests no depth", 0, 0, 7},
      {"2 collapses the splits at depth 2", 2, 8, 3},
      {"1 collapses the splits at depths 1 and 2", 1, 12, 1},
      {"-1 collapses every split", -1, 14, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegTree tree = RegTree::new_multi(4, 1);
    for (uint64_t nid = 0; nid <= 6; ++nid) split(tree, nid, 5.0f);
    ASSERT_EQ(tree.depth(14), 3);
    EXPECT_EQ(tree.prune(0.0f, c.max_depth, 0.5f), c.removed);
    for (uint64_t nid = 0; nid < tree.num_nodes(); ++nid) {
      SCOPED_TRACE(nid);
      EXPECT_EQ(tree.node(nid).is_leaf(), nid >= c.first_leaf);
      // Node n's children are 2n + 1 and 2n + 2: they are gone exactly when n collapsed, and a
      // collapsed node holds its weight times eta.
      const bool collapsed = nid >= c.first_leaf && nid <= 6;
      EXPECT_EQ(tree.is_deleted(nid), nid > 2 * c.first_leaf);
      if (collapsed) {
        EXPECT_EQ(tree.leaf_value(nid), (10.0f + static_cast<float>(nid)) * 0.5f);
      }
    }
  }
}

TEST(RegTreePrune, WeakSplitAboveAStrongOneIsKept) {
  // A weak root whose left child is a strong split: the walk stops at the root because its
  // left child is not a leaf, and the strong split itself is never collapsed.
  RegTree tree = RegTree::new_multi(4, 1);
  split(tree, 0, 0.1f);
  split(tree, 1, 5.0f);
  EXPECT_EQ(tree.prune(1.0f, 0, 1.0f), 0u);
  // Once the strong child is weak as well, one call removes both levels.
  tree.stat(1).loss_chg = 0.2f;
  EXPECT_EQ(tree.prune(1.0f, 0, 1.0f), 4u);
  EXPECT_TRUE(tree.node(0).is_leaf());
}

TEST(RegTree, CopiesOwnTheirArrays) {
  RegTree tree = RegTree::new_multi(1, 1);
  const RegTree copy = tree;
  split(tree, 0, 1.0f);
  EXPECT_EQ(copy.num_nodes(), 1u);
  EXPECT_EQ(tree.num_nodes(), 3u);
}

}  // namespace
}  // namespace kestrum
