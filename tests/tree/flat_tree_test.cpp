// The flattened tree's walks against the tree's own plain walk: every row view, the lane walks
// and their leaf rules, on random trees with categorical, pruned and out-of-matrix splits over
// dense and sparse rows, stored NaN values included.
#include "kestrum/tree/flat_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include "fixtures/special_values.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

// The column count of every random matrix. When `shape.beyond` is set, random_tree gives the tree
// one more feature, so a split can name column 5, which no row stores.
constexpr uint64_t kCols = 5;

// Feature 0 holds categories 0..7, the others values in [0, 1); a cell is absent at
// `missing_rate`, and a present one is a NaN at `nan_rate` (sometimes with the bits unpacking
// marks absent cells with).
DMatrix random_rows(uint64_t rows, double missing_rate, double nan_rate, Mt19937& rng) {
  DMatrix m;
  m.info.num_col = kCols;
  m.info.num_row = rows;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < kCols; ++c) {
      // Absence is drawn before the value, so a missing cell uses one draw and a present one two
      // or three. The rates therefore shift the shared rng, and with it every later tree.
      if (rng.next_f64() < missing_rate) continue;
      // Feature 0 holds integer categories 0..7 stored as floats. Its numeric thresholds are
      // scaled by 8 below, so they fall inside that same range.
      float v = c == 0 ? static_cast<float>(uniform_int_below(rng, 8))
                       : static_cast<float>(rng.next_f64());
      // The choice alternates by row parity, so both NaN bit patterns occur among stored cells and
      // not only in cells that were never stored.
      if (rng.next_f64() < nan_rate) v = r % 2 == 0 ? kNaN : std::bit_cast<float>(kAbsentBits);
      m.col_idx.push_back(c);
      m.values.push_back(v);
    }
    // Each row's end offset is appended only after all of its cells, so it equals the number of
    // values stored so far.
    m.row_ptr.push_back(m.values.size());
  }
  return m;
}

struct TreeShape {
  bool categorical;  // splits on feature 0 test category bits
  bool beyond;       // some splits use a feature the matrix does not have
  bool pruned;       // some splits are collapsed again
};

// Up to five levels of splits, each on a feature, threshold and default side of its own.
RegTree random_tree(const TreeShape& shape, Mt19937& rng) {
  // The tree may know one feature more than the matrix has, so a split index of kCols is valid for
  // the tree but names no cell of any row.
  const uint64_t features = kCols + (shape.beyond ? 1 : 0);
  RegTree tree = RegTree::new_multi(features, 1);
  // Nodes are expanded breadth first from root 0, so children get their ids in queue order.
  std::deque<uint64_t> open{0};
  float next_value = 1.0f;
  while (!open.empty()) {
    const uint64_t nid = open.front();
    open.pop_front();
    // The depth cap of 5 and a 0.2 chance of stopping bound the tree's size; a node skipped here
    // stays a leaf.
    if (tree.depth(nid) >= 5 || rng.next_f64() < 0.2) continue;
    const auto feature = static_cast<uint32_t>(uniform_int_below(rng, features));
    const bool default_left = rng.next_f64() < 0.5;
    const float loss = static_cast<float>(rng.next_f64());
    // Leaf values count up from 1, so every leaf gets a distinct value: the root's children get 1
    // and 2, the next split's children 3 and 4.
    const float left = next_value++;
    const float right = next_value++;
    if (shape.categorical && feature == 0) {
      // The single word is below 256, so only bits 0..7 can be set, the same range the matrix's
      // categories take.
      const uint32_t words[] = {static_cast<uint32_t>(uniform_int_below(rng, 256))};
      tree.expand_categorical(nid,
                              {.split_index = feature,
                               .default_left = default_left,
                               .left_leaf = left,
                               .right_leaf = right,
                               .loss_chg = loss,
                               .sum_hess = 1,
                               .left_hess = 1,
                               .right_hess = 1},
                              words);
    } else {
      const float cond = static_cast<float>(rng.next_f64()) * (feature == 0 ? 8.0f : 1.0f);
      tree.expand_node(nid, {.split_index = feature,
                             .default_left = default_left,
                             .split_cond = cond,
                             .left_leaf = left,
                             .right_leaf = right,
                             .loss_chg = loss,
                             .sum_hess = 1,
                             .left_hess = 1,
                             .right_hess = 1});
    }
    // Both new children are queued, one level deeper than their parent, so they may be split in
    // turn.
    open.push_back(static_cast<uint64_t>(tree.node(nid).left));
    open.push_back(static_cast<uint64_t>(tree.node(nid).right));
  }
  // Pruning runs only after the whole tree is grown.
  if (shape.pruned) tree.prune(0.3f, 0, 1.0f);
  return tree;
}

// The tree's own walk: the nodes below the root on the row's path.
std::vector<uint32_t> plain_path(const RegTree& tree, const RowView& row) {
  // The root is not recorded. An empty path means the root is itself the leaf, and callers then
  // take leaf 0.
  std::vector<uint32_t> path;
  uint64_t nid = 0;
  while (!tree.node(nid).is_leaf()) {
    nid = tree.next_node(nid, row);
    path.push_back(static_cast<uint32_t>(nid));
  }
  return path;
}

// The test expects FlatTree::plain() to return exactly this. It is false for a matrix without
// columns, or when any split node is categorical or names a column at or past `cols`. Leaves are
// skipped because their split fields route nothing.
bool is_plain(const RegTree& tree, uint64_t cols) {
  if (cols == 0) return false;
  for (uint64_t h = 0; h < tree.num_nodes(); ++h) {
    const Node& n = tree.node(h);
    if (!n.is_leaf() && (tree.is_categorical(h) || n.split_index >= cols)) return false;
  }
  return true;
}

struct MatrixCase {
  const char* name;
  double missing_rate;
  double nan_rate;
};

constexpr MatrixCase kMatrices[] = {
    {"dense", 0.0, 0.0},
    {"dense with NaN", 0.0, 0.1},
    {"sparse", 0.3, 0.0},
    {"sparse with NaN", 0.3, 0.1},
};

// Five of the eight flag combinations are covered; the last sets all three at once.
constexpr TreeShape kShapes[] = {
    {false, false, false}, {false, false, true}, {true, false, false},
    {false, true, false},  {true, true, true},
};

// A lane walk's visits, lane by lane.
struct LaneVisits {
  // One list of node ids per lane, which a lane walk appends to through the call operator.
  std::array<std::vector<uint32_t>, kLanes> nodes;
  void operator()(uint64_t l, uint32_t nid) { nodes[l].push_back(nid); }
};

TEST(FlatTree, EveryWalkFollowsTheTreesOwnRouting) {
  // A fixed seed makes failures reproducible. The single rng feeds every matrix and tree in turn,
  // so adding a case changes all trees drawn after it.
  Mt19937 rng(42);
  // The rows form 8 groups of kLanes; each group is walked as one batch of lanes.
  constexpr uint64_t kRows = 8 * kLanes;
  for (const MatrixCase& mc : kMatrices) {
    const DMatrix m = random_rows(kRows, mc.missing_rate, mc.nan_rate, rng);
    std::vector<float> unpacked(kRows * kCols);
    // Row r of the unpacked buffer starts at r * kCols.
    unpack_rows(m, 0, kRows, unpacked);
    // Only matrices that dropped no cell are full; NaN cells are still stored. Only then does row
    // r start at r * kCols within `values`, which FullRow and the full plain walk rely on.
    const bool full = m.num_entries() == kRows * kCols;
    for (const TreeShape& shape : kShapes) {
      for (int rep = 0; rep < 4; ++rep) {
        SCOPED_TRACE(testing::Message()
                     << mc.name << ", categorical " << shape.categorical << ", beyond "
                     << shape.beyond << ", pruned " << shape.pruned << ", tree " << rep);
        const RegTree tree = random_tree(shape, rng);
        const FlatTree flat(tree, kCols);
        ASSERT_EQ(flat.num_nodes(), tree.num_nodes());
        EXPECT_EQ(flat.plain(), is_plain(tree, kCols));
        for (uint64_t first = 0; first < kRows; first += kLanes) {
          std::array<std::vector<uint32_t>, kLanes> paths;
          for (uint64_t l = 0; l < kLanes; ++l) {
            const uint64_t r = first + l;
            SCOPED_TRACE(testing::Message() << "row " << r);
            paths[l] = plain_path(tree, m.row(r));
            const uint32_t leaf = paths[l].empty() ? 0 : paths[l].back();
            ASSERT_EQ(tree.find_leaf(m.row(r)), leaf);
            // A flat leaf keeps its value in the `cond` field, so the leaf value is compared
            // there.
            EXPECT_EQ(flat.nodes()[leaf].cond, tree.leaf_value(leaf));
            std::vector<uint32_t> visited;
            // The searched walk reports each node it steps to; these must match the plain path
            // exactly, root excluded.
            EXPECT_EQ(flat.find_leaf(SearchedRow{m.row(r), kCols},
                                     [&](uint32_t nid) { visited.push_back(nid); }),
                      leaf);
            EXPECT_EQ(visited, paths[l]);
            EXPECT_EQ(flat.find_leaf(UnpackedRow{unpacked.data() + r * kCols}), leaf);
            if (full) {
              EXPECT_EQ(flat.find_leaf(FullRow{m.values.data() + r * kCols}), leaf);
            }
          }
          const float* lanes = unpacked.data() + first * kCols;
          LaneVisits any;
          // All kLanes rows of a group are walked together; the callback hands each lane its own
          // unpacked row.
          const LaneNodes stopped = walk_lanes(
              flat, [&](uint64_t l) { return UnpackedRow{lanes + l * kCols}; }, any);
          for (uint64_t l = 0; l < kLanes; ++l) {
            EXPECT_EQ(any.nodes[l], paths[l]) << "lane " << l;
            EXPECT_EQ(stopped[l], paths[l].empty() ? 0 : paths[l].back()) << "lane " << l;
          }
          // The plain lane walks below are exercised only on trees the flat form calls plain.
          if (!flat.plain()) continue;
          LaneVisits sink;
          const auto none = [](uint64_t, uint32_t) {};
          // The second template argument is true for the unpacked buffer and false for the
          // matrix's own dense values. Stay returns the leaf each lane ends on. Sink keeps
          // stepping a lane after its leaf, reporting ids past the last node.
          const LaneNodes stayed = walk_plain_lanes<PastLeaf::Stay, true>(flat, lanes, kCols, none);
          walk_plain_lanes<PastLeaf::Sink, true>(flat, lanes, kCols, sink);
          std::optional<LaneNodes> stayed_full;
          if (full) {
            stayed_full = walk_plain_lanes<PastLeaf::Stay, false>(
                flat, m.values.data() + first * kCols, kCols, none);
          }
          for (uint64_t l = 0; l < kLanes; ++l) {
            SCOPED_TRACE(testing::Message() << "lane " << l);
            const uint32_t leaf = paths[l].empty() ? 0 : paths[l].back();
            EXPECT_EQ(stayed[l], leaf);
            if (stayed_full) {
              EXPECT_EQ((*stayed_full)[l], leaf);
            }
            // The path, then only sinks up to the walk's fixed length.
            ASSERT_EQ(sink.nodes[l].size(), static_cast<size_t>(flat.depth()));
            const std::vector<uint32_t> head(sink.nodes[l].begin(),
                                             sink.nodes[l].begin() + paths[l].size());
            EXPECT_EQ(head, paths[l]);
            for (size_t k = paths[l].size(); k < sink.nodes[l].size(); ++k) {
              // Each step after the leaf must land on an id at or past num_nodes, never on a real
              // node.
              EXPECT_GE(sink.nodes[l][k], tree.num_nodes());
            }
          }
        }
      }
    }
  }
}

TEST(FlatTree, AMatrixWithoutColumnsIsNeverWalkedPlainly) {
  // A pruned root is a leaf below a recorded depth of 1: a plain walk would read a cell.
  RegTree tree = RegTree::new_multi(1, 1);
  tree.expand_node(0, {.split_index = 0,
                       .default_left = true,
                       .split_cond = 0.5f,
                       .left_leaf = 1.0f,
                       .right_leaf = 2.0f,
                       .sum_hess = 2.0f,
                       .left_hess = 1.0f,
                       .right_hess = 1.0f});
  // The assertion stops the test here unless prune reports 2, in which case the root is expected
  // to be a leaf.
  ASSERT_EQ(tree.prune(1.0f, 0, 1.0f), 2u);
  EXPECT_TRUE(FlatTree(tree, 1).plain());
  // The same tree stops being plain once the matrix has zero columns.
  EXPECT_FALSE(FlatTree(tree, 0).plain());
  const FlatTree flat(tree, 0);
  // With no columns and an empty row, the searched walk must return the root without reading any
  // cell.
  EXPECT_EQ(flat.find_leaf(SearchedRow{RowView{}, 0}), 0u);
}

}  // namespace
}  // namespace kestrum
