// Trees are flattened once per call, for every matrix it walks, and rows are walked in blocks:
// every tree meets a whole block of rows while its nodes are in cache, and blocks run in
// parallel. Each output still receives its trees in tree order, so blocking changes nothing in
// the result.
#include "kestrum/predictor/predictor.h"

#include <algorithm>

#include "kestrum/threading.h"
#include "kestrum/tree/flat_tree.h"

namespace kestrum {
namespace {

constexpr size_t kBlockRows = 64;
// Wider matrices are walked by binary search in their rows instead of a dense row block.
constexpr uint64_t kMaxDenseBlockColumns = 4096;

// A tree of the walk with the weight and group its outputs take.
struct WeightedTree {
  FlatTree flat;
  float weight;
  uint64_t group;
};

// Adds tree's output for row r (leaf `nid`) into out[r × stride + group ...].
inline void add_leaf(const WeightedTree& tree, uint64_t nid, float* out, uint64_t stride,
                     uint64_t row, float scale) {
  // A continued model may hold trees of groups (or targets) the new objective does not have:
  // they add nothing, rather than into a neighbouring row's outputs.
  const uint64_t base = row * stride + tree.group;
  if (!tree.flat.tree().is_multi()) {
    if (tree.group < stride) out[base] = tree.flat.nodes()[nid].cond * scale + out[base];
    return;
  }
  const auto values = tree.flat.tree().leaf_vector(nid);
  for (uint64_t k = 0; k < values.size() && tree.group + k < stride; ++k) {
    out[base + k] = values[k] * scale + out[base + k];
  }
}

constexpr uint64_t kRowsAhead = 4 * kLanes;

// Rows [begin, end) of one layout, lane groups of a plain tree side by side and the others one by
// one. Rows: row(r) views row r; lanes(r) is where the cells of rows r, r + 1, ... start, each
// row `cols` cells on; prefetch(r) starts loading row r; kMaybeAbsent, whether cells may be absent.
template <class Rows>
void walk_tree(const WeightedTree& tree, const Rows& rows, uint64_t cols, uint64_t begin,
               uint64_t end, uint64_t fetch_end, float* out, uint64_t stride) {
  const float scale = tree.weight;
  uint64_t r = begin;
  if (tree.flat.plain()) {
    for (; r + kLanes <= end; r += kLanes) {
      if (r + kRowsAhead + kLanes <= fetch_end) {
        for (uint64_t l = 0; l < kLanes; ++l) rows.prefetch(r + kRowsAhead + l);
      }
      const LaneNodes nid = walk_plain_lanes<PastLeaf::Stay, Rows::kMaybeAbsent>(
          tree.flat, rows.lanes(r), cols, [](uint64_t, uint32_t) {});
      for (uint64_t l = 0; l < kLanes; ++l) {
        add_leaf(tree, nid[l], out, stride, r + l, scale);
      }
    }
  }
  for (; r < end; ++r) add_leaf(tree, tree.flat.find_leaf(rows.row(r)), out, stride, r, scale);
}

// The rows of a matrix that stores every cell, in the matrix's own arrays.
struct DenseRows {
  static constexpr bool kMaybeAbsent = false;
  const float* values;
  uint64_t cols;
  FullRow row(uint64_t r) const { return {values + r * cols}; }
  const float* lanes(uint64_t r) const { return values + r * cols; }
  // A walk reads its row at places known only step by step, which the hardware does not
  // foresee, so the walk fetches rows some way ahead of the ones it reads.
  void prefetch(uint64_t r) const { prefetch_span(values, r * cols, (r + 1) * cols); }
};

// Rows from `first` unpacked into a block, which is in cache already.
struct BlockRows {
  static constexpr bool kMaybeAbsent = true;
  const float* values;
  uint64_t first;
  uint64_t cols;
  UnpackedRow row(uint64_t r) const { return {lanes(r)}; }
  const float* lanes(uint64_t r) const { return values + (r - first) * cols; }
  void prefetch(uint64_t) const {}
};

// Scattering rows into a dense block costs a pass over every cell; it pays while the rows store
// a good share of their cells, otherwise the per-node search within the row is cheaper.
bool dense_block_pays(const DMatrix& matrix) {
  return matrix.num_entries() * 4 >= matrix.num_row() * matrix.num_col();
}

// Walks rows [begin, end) through every tree in order, each tree over the whole block.
void predict_block(std::span<const WeightedTree> trees, const DMatrix& matrix, uint64_t begin,
                   uint64_t end, std::span<float> out, uint64_t stride) {
  const uint64_t cols = matrix.num_col();
  // The first tree's walk brings the block's rows into cache for the others.
  auto walk = [&](const auto& rows, uint64_t fetch_end) {
    for (const WeightedTree& tree : trees) {
      walk_tree(tree, rows, cols, begin, end, &tree == trees.data() ? fetch_end : 0, out.data(),
                stride);
    }
  };
  if (matrix.is_dense()) {
    walk(DenseRows{matrix.values.data(), cols}, matrix.num_row());
    return;
  }
  if (cols <= kMaxDenseBlockColumns && dense_block_pays(matrix)) {
    thread_local std::vector<float> values;
    values.resize(kBlockRows * cols);
    unpack_rows(matrix, begin, end - begin, std::span(values).first((end - begin) * cols));
    walk(BlockRows{values.data(), begin, cols}, end);
    return;
  }
  for (const WeightedTree& tree : trees) {
    const float scale = tree.weight;
    for (uint64_t r = begin; r < end; ++r) {
      const uint32_t leaf = tree.flat.find_leaf(SearchedRow{matrix.row(r), cols});
      add_leaf(tree, leaf, out.data(), stride, r, scale);
    }
  }
}

void predict_rows(std::span<const WeightedTree> trees, const DMatrix& matrix, std::span<float> out,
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
  std::vector<float> out = init_margin(matrix, base_margin, matrix.num_row(), model.groups());
  const MatrixMargins set{matrix, out};
  add_trees(model, first, end, std::span(&set, 1));
  return out;
}

void add_trees(const GBTreeModel& model, size_t first, size_t end,
               std::span<const MatrixMargins> sets) {
  if (first > end || end > model.trees.size()) fatal("a tree index beyond the model");
  if (sets.empty() || first == end) return;
  const uint64_t groups = model.groups();
  const uint64_t cols = sets.front().matrix.num_col();
  std::vector<WeightedTree> trees;
  trees.reserve(end - first);
  for (size_t t = first; t < end; ++t) {
    trees.push_back({FlatTree(model.trees[t], cols), model.weight_of(t), model.group_of(t)});
  }
  for (const MatrixMargins& set : sets) {
    if (set.matrix.num_col() != cols) fatal("margin sets with different columns");
    if (set.margins.size() < set.matrix.num_row() * groups) {
      fatal("margins shorter than the rows");
    }
    predict_rows(trees, set.matrix, set.margins, groups);
  }
}

}  // namespace predictor

void add_tree_predictions(const RegTree& tree, const DMatrix& matrix, std::span<float> cache,
                          uint64_t stride, uint64_t group, float scale) {
  if (cache.size() < matrix.num_row() * stride) fatal("a prediction cache shorter than the rows");
  const WeightedTree flat{FlatTree(tree, matrix.num_col()), scale, group};
  predict_rows(std::span(&flat, 1), matrix, cache, stride);
}

}  // namespace kestrum
