// Trees are flattened into compact node arrays once per call and rows are walked in blocks:
// every tree meets a whole block of rows while its nodes are in cache, and blocks run in
// parallel. Each output still receives its trees in tree order, so blocking changes nothing in
// the result.
#include "kestrum/predictor/predictor.h"

#include <algorithm>
#include <array>
#include <limits>

#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr size_t kBlockRows = 64;
// Wider matrices are walked by binary search in their rows instead of a dense row block.
constexpr uint64_t kMaxDenseBlockColumns = 4096;

struct FlatNode {
  int32_t left;  // -1 for a leaf; the right child is always left + 1
  uint32_t feature;
  float cond;  // threshold, or the leaf value of a single-target leaf
  bool default_left;
  bool is_cat;
};

struct FlatTree {
  const RegTree* tree;
  std::vector<FlatNode> nodes;
  float weight;
  uint64_t group;
  int32_t depth;     // of the deepest leaf
  bool categorical;  // some split is categorical
};

FlatTree flatten(const RegTree& tree, float weight, uint64_t group) {
  FlatTree flat{&tree, {}, weight, group, 0, false};
  flat.nodes.reserve(tree.num_nodes());
  for (uint64_t n = 0; n < tree.num_nodes(); ++n) {
    const Node& node = tree.node(n);
    flat.nodes.push_back(
        {node.left, node.split_index, node.split_cond, node.default_left, tree.is_categorical(n)});
    flat.categorical |= tree.is_categorical(n);
    if (node.is_leaf()) flat.depth = std::max(flat.depth, tree.depth(n));
  }
  if (flat.nodes.empty()) fatal("a tree without nodes");
  return flat;
}

// Row views for the walks. Features at or beyond the matrix's columns count as absent, so a
// model trained on a wider matrix still walks safely.

// A row stored as every cell, in the matrix's own arrays.
struct DenseRow {
  const float* values;
  uint64_t cols;
  bool present(uint32_t f) const { return f < cols; }
  float value(uint32_t f) const { return values[f]; }
  // A walk reads its row at places known only step by step, which the hardware does not
  // foresee, so the walk fetches rows some way ahead of the ones it reads.
  void prefetch() const {
    constexpr uint64_t kLineFloats = 16;
    for (uint64_t k = 0; k < cols; k += kLineFloats) __builtin_prefetch(values + k);
  }
};

// A row copied into a dense block, with presence flags for the cells it stores; the block is in
// cache already.
struct BlockRow {
  const float* values;
  const uint8_t* stored;
  uint64_t cols;
  bool present(uint32_t f) const { return f < cols && stored[f] != 0; }
  float value(uint32_t f) const { return values[f]; }
  void prefetch() const {}
};

template <class Row>
uint64_t find_leaf(const FlatTree& tree, const Row& row) {
  const FlatNode* nodes = tree.nodes.data();
  uint64_t nid = 0;
  while (nodes[nid].left >= 0) {
    const FlatNode& n = nodes[nid];
    const uint64_t left = static_cast<uint64_t>(n.left);
    if (!row.present(n.feature)) {
      nid = n.default_left ? left : left + 1;
    } else if (n.is_cat) [[unlikely]] {
      nid = tree.tree->next_node_by_value(nid, row.value(n.feature));
    } else {
      // A NaN value fails the test and goes right.
      nid = left + static_cast<uint64_t>(!(row.value(n.feature) < n.cond));
    }
  }
  return nid;
}

// Adds tree's output for row r (leaf `nid`) into out[r × stride + group ...].
inline void add_leaf(const FlatTree& tree, uint64_t nid, float* out, uint64_t stride, uint64_t row,
                     float scale) {
  // A continued model may hold trees of groups (or targets) the new objective does not have:
  // they add nothing, rather than into a neighbouring row's outputs.
  const uint64_t base = row * stride + tree.group;
  if (!tree.tree->is_multi()) {
    if (tree.group < stride) out[base] = tree.nodes[nid].cond * scale + out[base];
    return;
  }
  const auto values = tree.tree->leaf_vector(nid);
  for (uint64_t k = 0; k < values.size() && tree.group + k < stride; ++k) {
    out[base + k] = values[k] * scale + out[base + k];
  }
}

// Walks groups of kLanes rows through a numerical tree together, one level per step for all of
// them, so their node loads overlap instead of waiting on each other; a row that reached its
// leaf stays there. Rows past the last full group take the one-row walk.
constexpr uint64_t kLanes = 8;
constexpr uint64_t kRowsAhead = 4 * kLanes;

// Rows below `fetch_end` may be fetched ahead, those of the next block included.
template <class RowOf>
void walk_tree(const FlatTree& tree, RowOf&& row_of, uint64_t begin, uint64_t end,
               uint64_t fetch_end, float* out, uint64_t stride) {
  const float scale = tree.weight;
  uint64_t r = begin;
  if (!tree.categorical) {
    const FlatNode* nodes = tree.nodes.data();
    for (; r + kLanes <= end; r += kLanes) {
      if (r + kRowsAhead + kLanes <= fetch_end) {
        for (uint64_t l = 0; l < kLanes; ++l) row_of(r + kRowsAhead + l).prefetch();
      }
      std::array<uint32_t, kLanes> nid{};
      for (int32_t d = 0; d < tree.depth; ++d) {
        for (uint64_t l = 0; l < kLanes; ++l) {
          const FlatNode& n = nodes[nid[l]];
          const auto row = row_of(r + l);
          const bool present = row.present(n.feature);
          const float v = present ? row.value(n.feature) : 0.0f;
          const bool right = present ? !(v < n.cond) : !n.default_left;
          const uint32_t next = static_cast<uint32_t>(n.left) + static_cast<uint32_t>(right);
          nid[l] = n.left >= 0 ? next : nid[l];
        }
      }
      for (uint64_t l = 0; l < kLanes; ++l) {
        add_leaf(tree, nid[l], out, stride, r + l, scale);
      }
    }
  }
  for (; r < end; ++r) add_leaf(tree, find_leaf(tree, row_of(r)), out, stride, r, scale);
}

// Scattering rows into a dense block costs a pass over every cell; it pays while the rows store
// a good share of their cells, otherwise the per-node search within the row is cheaper.
bool dense_block_pays(const DMatrix& matrix) {
  return matrix.num_entries() * 4 >= matrix.num_row() * matrix.num_col();
}

// Walks rows [begin, end) through every tree in order, each tree over the whole block.
void predict_block(std::span<const FlatTree> trees, const DMatrix& matrix, uint64_t begin,
                   uint64_t end, std::span<float> out, uint64_t stride) {
  const uint64_t cols = matrix.num_col();
  // The first tree's walk brings the block's rows into cache for the others.
  auto walk = [&](auto&& row_of, uint64_t fetch_end) {
    for (const FlatTree& tree : trees) {
      walk_tree(tree, row_of, begin, end, &tree == trees.data() ? fetch_end : 0, out.data(),
                stride);
    }
  };
  if (matrix.is_dense()) {
    walk(
        [&](uint64_t r) {
          return DenseRow{matrix.values.data() + r * cols, cols};
        },
        matrix.num_row());
    return;
  }
  if (cols <= kMaxDenseBlockColumns && dense_block_pays(matrix)) {
    thread_local std::vector<float> values;
    thread_local std::vector<uint8_t> stored;
    values.resize(kBlockRows * cols);
    stored.assign(kBlockRows * cols, 0);
    for (uint64_t r = begin; r < end; ++r) {
      const RowView row = matrix.row(r);
      const uint64_t base = (r - begin) * cols;
      for (size_t k = 0; k < row.size(); ++k) {
        values[base + row.col_idx[k]] = row.values[k];
        stored[base + row.col_idx[k]] = 1;
      }
    }
    walk(
        [&](uint64_t r) {
          const uint64_t base = (r - begin) * cols;
          return BlockRow{values.data() + base, stored.data() + base, cols};
        },
        end);
    return;
  }
  for (const FlatTree& tree : trees) {
    const float scale = tree.weight;
    for (uint64_t r = begin; r < end; ++r) {
      add_leaf(tree, tree.tree->find_leaf(matrix.row(r)), out.data(), stride, r, scale);
    }
  }
}

void predict_rows(std::span<const FlatTree> trees, const DMatrix& matrix, std::span<float> out,
                  uint64_t stride) {
  if (trees.empty()) return;
  parallel_for_chunks(matrix.num_row(), kBlockRows, [&](size_t, size_t begin, size_t end) {
    predict_block(trees, matrix, begin, end, out, stride);
  });
}

}  // namespace

namespace predictor {

std::vector<float> init_margin(const DMatrix& matrix, std::span<const float> base_margin,
                               uint64_t rows, uint64_t groups) {
  const auto& given = matrix.info.base_margin;
  if (given && given->size() == rows * groups) return *given;
  std::vector<float> out(rows * groups);
  if (given && given->size() == rows) {
    for (uint64_t r = 0; r < rows; ++r) {
      std::fill_n(out.begin() + static_cast<ptrdiff_t>(r * groups), groups, (*given)[r]);
    }
    return out;
  }
  for (uint64_t k = 0; k < groups; ++k) {
    const float b =
        base_margin.empty() ? 0.5f : (k < base_margin.size() ? base_margin[k] : base_margin[0]);
    for (uint64_t r = 0; r < rows; ++r) out[r * groups + k] = b;
  }
  return out;
}

std::vector<float> predict_margin(const GBTreeModel& model, const DMatrix& matrix,
                                  std::span<const float> base_margin, size_t first, size_t end) {
  if (first > end || end > model.trees.size()) fatal("a tree index beyond the model");
  const uint64_t groups = model.groups();
  std::vector<float> out = init_margin(matrix, base_margin, matrix.num_row(), groups);
  std::vector<FlatTree> trees;
  trees.reserve(end - first);
  for (size_t t = first; t < end; ++t) {
    trees.push_back(flatten(model.trees[t], model.weight_of(t), model.group_of(t)));
  }
  predict_rows(trees, matrix, out, groups);
  return out;
}

}  // namespace predictor

void add_tree_predictions(const RegTree& tree, const DMatrix& matrix, std::span<float> cache,
                          uint64_t stride, uint64_t group, float scale) {
  if (cache.size() < matrix.num_row() * stride) fatal("a prediction cache shorter than the rows");
  const FlatTree flat = flatten(tree, scale, group);
  predict_rows(std::span(&flat, 1), matrix, cache, stride);
}

}  // namespace kestrum
