// Path sums are taken per 4096-row chunk and added in chunk order, so the totals are the same
// whatever the pool's size. Chunks run in waves whose sums are folded into the totals before the
// next wave starts, so the scratch does not grow with the row count. The walk reads a packed copy
// of the tree's routing fields, and rows that store every column index their values directly.
#include "tree/refresh.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "threading.h"
#include "tree/evaluator.h"
#include "tree/row_value.h"

namespace kestrum {
namespace {

constexpr size_t kChunkRows = 4096;
// Enough chunks per wave that every thread has several and the waves' barriers stay rare.
constexpr size_t kWaveChunks = 64;

enum class Route : uint8_t { Leaf, Numerical, Categorical, Missing };

// What one step of the walk reads of a node, in one 16-byte record. Children are allocated
// together, so the right child is always left + 1.
struct WalkNode {
  uint32_t feature;
  float cond;
  uint32_t left;
  Route route;
  uint8_t default_right;
};
static_assert(sizeof(WalkNode) == 16);

// A split on a feature the matrix does not have sends every row the default way, as a row
// without the feature.
std::vector<WalkNode> walk_nodes(const RegTree& tree, uint64_t num_col) {
  std::vector<WalkNode> nodes(tree.num_nodes());
  for (uint64_t h = 0; h < nodes.size(); ++h) {
    const Node& n = tree.node(h);
    Route route = Route::Leaf;
    if (!n.is_leaf()) {
      route = n.split_index >= num_col ? Route::Missing
              : tree.is_categorical(h) ? Route::Categorical
                                       : Route::Numerical;
    }
    nodes[h] = {n.split_index, n.split_cond, static_cast<uint32_t>(n.left), route,
                static_cast<uint8_t>(!n.default_left)};
  }
  return nodes;
}

// A row that stores every column: feature f is at position f.
struct FullRow {
  const float* values;
  const float* find(uint32_t f) const { return values + f; }
};

// Any row: a full one indexed directly, any other by search of its column indices; f must be
// below num_col.
struct SearchedRow {
  RowView row;
  uint64_t num_col;
  const float* find(uint32_t f) const { return find_value(row, f, num_col); }
};

// The child `row` goes to from split node `nid`.
template <class Row>
uint32_t next_node(const RegTree& tree, const WalkNode& n, uint32_t nid, const Row& row) {
  const float* v = n.route == Route::Missing ? nullptr : row.find(n.feature);
  if (v == nullptr) return n.left + n.default_right;
  // A NaN value fails the test and goes right.
  if (n.route == Route::Numerical) [[likely]]
    return n.left + static_cast<uint32_t>(!(*v < n.cond));
  return static_cast<uint32_t>(tree.next_node_by_value(nid, *v));
}

void add_pair(GradStats& sum, double grad, double hess) {
  sum.sum_grad += grad;
  sum.sum_hess += hess;
}

// The pair, widened once, is added to every node on the row's path, root and leaf included.
template <class Row>
void add_path(const RegTree& tree, const WalkNode* nodes, const Row& row, const GradientPair& p,
              GradStats* sums) {
  const double grad = p.grad;
  const double hess = p.hess;
  uint32_t nid = 0;
  add_pair(sums[0], grad, hess);
  while (nodes[nid].route != Route::Leaf) {
    nid = next_node(tree, nodes[nid], nid, row);
    add_pair(sums[nid], grad, hess);
  }
}

// Rows walked side by side: one row's walk is a chain of dependent loads, several overlap.
constexpr size_t kLanes = 8;

// add_path of kLanes consecutive full rows, the first at `values`, one level of all of them per
// step. A node of depth d receives its pairs at step d, lane by lane, so still in row order.
void add_lane_paths(const RegTree& tree, const WalkNode* nodes, int32_t depth, const float* values,
                    uint64_t num_col, const GradientPair* pairs, GradStats* sums) {
  std::array<uint32_t, kLanes> nid{};
  std::array<double, kLanes> grad;
  std::array<double, kLanes> hess;
  for (size_t l = 0; l < kLanes; ++l) {
    grad[l] = pairs[l].grad;
    hess[l] = pairs[l].hess;
    add_pair(sums[0], grad[l], hess[l]);
  }
  for (int32_t d = 0; d < depth; ++d) {
    for (size_t l = 0; l < kLanes; ++l) {
      const WalkNode& n = nodes[nid[l]];
      if (n.route == Route::Leaf) continue;
      nid[l] = next_node(tree, n, nid[l], FullRow{values + l * num_col});
      add_pair(sums[nid[l]], grad[l], hess[l]);
    }
  }
}

void add_path_sums(const RegTree& tree, const WalkNode* nodes, int32_t depth, const DMatrix& dm,
                   std::span<const GradientPair> gpair, size_t begin, size_t end,
                   std::span<GradStats> sums) {
  const uint64_t num_col = dm.num_col();
  const uint64_t* row_ptr = dm.row_ptr.data();
  const float* values = dm.values.data();
  std::fill(sums.begin(), sums.end(), GradStats{});
  size_t r = begin;
  while (r < end) {
    // kLanes rows that store every column hold their cells at consecutive offsets.
    if (r + kLanes <= end && row_ptr[r + kLanes] - row_ptr[r] == kLanes * num_col) {
      add_lane_paths(tree, nodes, depth, values + row_ptr[r], num_col, &gpair[r], sums.data());
      r += kLanes;
      continue;
    }
    add_path(tree, nodes, SearchedRow{dm.row(r), num_col}, gpair[r], sums.data());
    ++r;
  }
}

std::vector<GradStats> node_totals(const RegTree& tree, const DMatrix& dm,
                                   std::span<const GradientPair> gpair) {
  const size_t n_nodes = tree.num_nodes();
  const size_t n_rows = dm.num_row();
  const size_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
  const std::vector<WalkNode> nodes = walk_nodes(tree, dm.num_col());
  int32_t depth = 0;  // of the deepest leaf
  for (uint64_t h = 0; h < n_nodes; ++h) {
    if (tree.node(h).is_leaf()) depth = std::max(depth, tree.depth(h));
  }
  std::vector<std::vector<GradStats>> wave(std::min(n_chunks, kWaveChunks),
                                           std::vector<GradStats>(n_nodes));
  std::vector<GradStats> totals(n_nodes);
  for (size_t first = 0; first < n_chunks; first += kWaveChunks) {
    const size_t count = std::min(kWaveChunks, n_chunks - first);
    parallel_for(0, count, [&](size_t c) {
      const size_t begin = (first + c) * kChunkRows;
      add_path_sums(tree, nodes.data(), depth, dm, gpair, begin,
                    std::min(begin + kChunkRows, n_rows), wave[c]);
    });
    for (size_t c = 0; c < count; ++c) {
      for (size_t h = 0; h < n_nodes; ++h) totals[h] += wave[c][h];
    }
  }
  return totals;
}

}  // namespace

void refresh(RegTree& tree, const DMatrix& dm, std::span<const GradientPair> gpair,
             const TrainParam& param, bool refresh_leaf) {
  if (tree.num_nodes() == 0 || dm.num_row() == 0) return;
  if (gpair.size() < dm.num_row()) fatal("refresh needs one gradient pair per row");
  const std::vector<GradStats> totals = node_totals(tree, dm, gpair);
  // Children's gains need their weights before the parent is visited; compute all first.
  std::vector<float> weights(totals.size());
  std::vector<float> gains(totals.size());
  for (size_t h = 0; h < totals.size(); ++h) {
    weights[h] = unclamped_weight(param, totals[h]);
    gains[h] = node_gain(param, totals[h], weights[h]);
  }
  for (size_t h = 0; h < totals.size(); ++h) {
    NodeStat& stat = tree.stat(h);
    stat.base_weight = weights[h];
    stat.sum_hess = static_cast<float>(totals[h].sum_hess);
    const Node& node = tree.node(h);
    if (!node.is_leaf()) {
      stat.loss_chg = (gains[node.left] + gains[node.right]) - gains[h];
    } else if (refresh_leaf) {
      tree.set_leaf_value(h, weights[h] * param.eta);
    }
  }
}

}  // namespace kestrum
