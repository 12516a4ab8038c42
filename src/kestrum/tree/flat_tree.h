// A regression tree packed for walking rows, and the walks: one 16-byte record per node with what
// a routing step reads, so that margin prediction and the refresh updater route rows alike and
// through the same fast loops. RegTree::find_leaf stays the plain walk they must agree with.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/row_value.h"

namespace kestrum {

// How a node routes the rows that reach it. A split on a feature the walked matrix does not have
// is Missing: every row goes the default way, as a row without the feature.
enum class Route : uint8_t { Leaf, Numerical, Categorical, Missing };

// Children are allocated together, so the right child is always left + 1.
struct FlatNode {
  uint32_t feature;  // 0 at a leaf
  float cond;        // threshold; a single-target leaf's value
  uint32_t left;
  Route route;
  uint8_t default_right;
};
static_assert(sizeof(FlatNode) == 16);

// Two sink nodes follow the tree's: a leaf leads to them and they lead to each other, so a walk
// of fixed length that runs past a leaf stays among them.
class FlatTree {
 public:
  // For walks over a matrix of `num_col` columns; a tree without nodes stops the process.
  FlatTree(const RegTree& tree, uint64_t num_col);

  const RegTree& tree() const { return *tree_; }
  // The tree's nodes, then the two sinks.
  const FlatNode* nodes() const { return nodes_.data(); }
  uint64_t num_nodes() const { return nodes_.size() - 2; }
  // Of the deepest leaf: a lane walk of this many steps reaches every row's leaf.
  int32_t depth() const { return depth_; }
  // Every split is numerical on a column the matrix has, and it has one: a step reads a value
  // at every node, leaves and sinks included, so such a tree walks without branches.
  bool plain() const { return plain_; }

  // The child `row` goes to from split node `nid`. Row: find(f) gives the value of feature f,
  // f below num_col, or null when the row does not store it.
  template <class Row>
  uint32_t next(uint32_t nid, const Row& row) const {
    const FlatNode& n = nodes_[nid];
    const float* v = n.route == Route::Missing ? nullptr : row.find(n.feature);
    if (v == nullptr) return n.left + n.default_right;
    // A NaN value fails the test and goes right.
    if (n.route == Route::Numerical) [[likely]]
      return n.left + static_cast<uint32_t>(!(*v < n.cond));
    return static_cast<uint32_t>(tree_->next_node_by_value(nid, *v));
  }

  // The leaf `row` ends in; visit(node) sees every node of the path below the root, the leaf
  // included.
  template <class Row, class Visit>
  uint32_t find_leaf(const Row& row, Visit&& visit) const {
    uint32_t nid = 0;
    while (nodes_[nid].route != Route::Leaf) {
      nid = next(nid, row);
      visit(nid);
    }
    return nid;
  }
  template <class Row>
  uint32_t find_leaf(const Row& row) const {
    return find_leaf(row, [](uint32_t) {});
  }

 private:
  const RegTree* tree_;
  std::vector<FlatNode> nodes_;
  int32_t depth_ = 0;
  bool plain_ = false;
};

// Row views for the walks.

// A row that stores every column: feature f is at position f.
struct FullRow {
  const float* values;
  const float* find(uint32_t f) const { return values + f; }
};

// Any row: a full one indexed directly, any other by search of its column indices.
struct SearchedRow {
  RowView row;
  uint64_t num_col;
  const float* find(uint32_t f) const { return find_value(row, f, num_col); }
};

// Absent cells of an unpacked row. No stored value keeps these bits: a stored NaN with them is
// unpacked as the standard quiet NaN, which every split treats alike.
inline constexpr uint32_t kAbsentBits = 0xffc00001u;

// A row laid out whole by unpack_rows.
struct UnpackedRow {
  const float* values;
  const float* find(uint32_t f) const {
    return std::bit_cast<uint32_t>(values[f]) == kAbsentBits ? nullptr : values + f;
  }
};

// Rows [first, first + count) of `dm` laid out whole in `out`, count x num_col cells, absent cells
// holding kAbsentBits. Inline: refresh unpacks eight rows at a time.
inline void unpack_rows(const DMatrix& dm, uint64_t first, uint64_t count, std::span<float> out) {
  const uint64_t num_col = dm.num_col();
  std::fill(out.begin(), out.end(), std::bit_cast<float>(kAbsentBits));
  for (uint64_t l = 0; l < count; ++l) {
    const RowView row = dm.row(first + l);
    float* cells = out.data() + l * num_col;
    for (size_t k = 0; k < row.size(); ++k) {
      const float v = row.values[k];
      cells[row.col_idx[k]] =
          std::bit_cast<uint32_t>(v) == kAbsentBits ? std::numeric_limits<float>::quiet_NaN() : v;
    }
  }
}

// Starts loading the cache lines of data[begin, end).
template <class T>
void prefetch_span(const T* data, uint64_t begin, uint64_t end) {
  constexpr uint64_t kLine = 64 / sizeof(T);
  for (uint64_t k = begin; k < end; k += kLine) __builtin_prefetch(data + k);
}

// Rows walked side by side: one row's walk is a chain of dependent loads, several overlap.
inline constexpr uint64_t kLanes = 8;
using LaneNodes = std::array<uint32_t, kLanes>;

// What a lane walk does at a leaf: Stay there, so its node at the end is its leaf, or go on into
// the sinks, which saves the test where a walk needs only the nodes it passed.
enum class PastLeaf { Stay, Sink };

// kLanes whole rows, lane l's cells at values + l x num_col, walked `tree.depth()` steps down a
// plain tree level by level without a branch; visit(l, node) sees each node a lane enters, lane by
// lane within a level. With kMaybeAbsent the rows are unpacked ones and an absent cell takes the
// default side.
template <PastLeaf kPast, bool kMaybeAbsent, class Visit>
[[gnu::always_inline]] inline LaneNodes walk_plain_lanes(const FlatTree& tree, const float* values,
                                                         uint64_t num_col, Visit&& visit) {
  const FlatNode* nodes = tree.nodes();
  LaneNodes nid{};
  for (int32_t d = 0; d < tree.depth(); ++d) {
    for (uint64_t l = 0; l < kLanes; ++l) {
      const FlatNode& n = nodes[nid[l]];
      const float v = values[l * num_col + n.feature];
      // A NaN value fails the test and goes right.
      uint32_t right = !(v < n.cond);
      if constexpr (kMaybeAbsent) {
        // Masks, not a select: g++ 12 turns a select into a branch, which the absent cells of a
        // sparse matrix would make unpredictable (BM_PredictMargin in bench/train_bench.cpp).
        const uint32_t absent =
            0u - static_cast<uint32_t>(std::bit_cast<uint32_t>(v) == kAbsentBits);
        right ^= (right ^ n.default_right) & absent;
      }
      const uint32_t next = n.left + right;
      if constexpr (kPast == PastLeaf::Stay) {
        nid[l] = n.route == Route::Leaf ? nid[l] : next;
      } else {
        nid[l] = next;
      }
      visit(l, nid[l]);
    }
  }
  return nid;
}

// The same for any tree, a lane stopping at its leaf: row_of(l) is lane l's row.
template <class RowOf, class Visit>
LaneNodes walk_lanes(const FlatTree& tree, RowOf&& row_of, Visit&& visit) {
  const FlatNode* nodes = tree.nodes();
  LaneNodes nid{};
  for (int32_t d = 0; d < tree.depth(); ++d) {
    for (uint64_t l = 0; l < kLanes; ++l) {
      if (nodes[nid[l]].route == Route::Leaf) continue;
      nid[l] = tree.next(nid[l], row_of(l));
      visit(l, nid[l]);
    }
  }
  return nid;
}

}  // namespace kestrum
