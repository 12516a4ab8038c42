// Path sums are taken per 4096-row chunk and added in chunk order, so the totals are the same
// whatever the pool's size. Chunks run in waves whose sums are folded into the totals before the
// next wave starts, so the scratch does not grow with the row count. The walk reads a packed copy
// of the tree's routing fields and takes rows eight at a time, fetched well ahead; rows that store
// every column index their values directly, others are laid out whole first when that pays.
#include "kestrum/tree/refresh.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "kestrum/threading.h"
#include "kestrum/tree/evaluator.h"
#include "kestrum/tree/row_value.h"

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
// without the feature. Two sink nodes follow the tree's: a leaf leads to them and they lead to
// each other, so a walk of fixed length past a leaf stays there and adds to them only.
std::vector<WalkNode> walk_nodes(const RegTree& tree, uint64_t num_col) {
  const auto sink = static_cast<uint32_t>(tree.num_nodes());
  std::vector<WalkNode> nodes(tree.num_nodes() + 2, WalkNode{0, 0.0f, sink, Route::Leaf, 0});
  for (uint64_t h = 0; h < tree.num_nodes(); ++h) {
    const Node& n = tree.node(h);
    if (n.is_leaf()) continue;
    const Route route = n.split_index >= num_col ? Route::Missing
                        : tree.is_categorical(h) ? Route::Categorical
                                                 : Route::Numerical;
    nodes[h] = {n.split_index, n.split_cond, static_cast<uint32_t>(n.left), route,
                static_cast<uint8_t>(!n.default_left)};
  }
  return nodes;
}

// Every split compares a value the rows hold: a full row's step is then one comparison.
bool is_plain(std::span<const WalkNode> nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [](const WalkNode& n) {
    return n.route == Route::Leaf || n.route == Route::Numerical;
  });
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

// The pair, widened once, is added to every node on the row's path below the root, leaf
// included; the root's sum is the caller's.
template <class Row>
void add_path(const RegTree& tree, const WalkNode* nodes, const Row& row, const GradStats& pair,
              GradStats* sums) {
  uint32_t nid = 0;
  while (nodes[nid].route != Route::Leaf) {
    nid = next_node(tree, nodes[nid], nid, row);
    sums[nid] += pair;
  }
}

// Rows walked side by side: one row's walk is a chain of dependent loads, several overlap.
constexpr size_t kLanes = 8;

struct LanePairs {
  std::array<GradStats, kLanes> pair;

  explicit LanePairs(const GradientPair* pairs) {
    for (size_t l = 0; l < kLanes; ++l) pair[l] = {pairs[l].grad, pairs[l].hess};
  }
};

// add_path of kLanes consecutive full rows, the first at `values`, one level of all of them per
// step. A node of depth d receives its pairs at step d, lane by lane, so still in row order.
void add_lane_paths(const RegTree& tree, const WalkNode* nodes, int32_t depth, const float* values,
                    uint64_t num_col, const LanePairs& lanes, GradStats* sums) {
  std::array<uint32_t, kLanes> nid{};
  for (int32_t d = 0; d < depth; ++d) {
    for (size_t l = 0; l < kLanes; ++l) {
      const WalkNode& n = nodes[nid[l]];
      if (n.route == Route::Leaf) continue;
      nid[l] = next_node(tree, n, nid[l], FullRow{values + l * num_col});
      sums[nid[l]] += lanes.pair[l];
    }
  }
}

// Absent cells of an unpacked row. No stored value keeps these bits: a stored NaN with them is
// unpacked as the standard quiet NaN, which every split treats alike.
constexpr uint32_t kAbsentBits = 0xffc00001u;

// The same for a plain tree, without a branch: a lane past its leaf adds to the sinks. With
// kMaybeAbsent the rows are unpacked ones and an absent cell takes the default side.
template <bool kMaybeAbsent>
[[gnu::always_inline]] inline void add_plain_lane_paths(const WalkNode* nodes, int32_t depth,
                                                        const float* values, uint64_t num_col,
                                                        const LanePairs& lanes, GradStats* sums) {
  std::array<uint32_t, kLanes> nid{};
  for (int32_t d = 0; d < depth; ++d) {
    for (size_t l = 0; l < kLanes; ++l) {
      const WalkNode& n = nodes[nid[l]];
      const float v = values[l * num_col + n.feature];
      // A NaN value fails the test and goes right.
      uint32_t right = !(v < n.cond);
      if constexpr (kMaybeAbsent) {
        // Masks, not a select: the compiler turns a select into a branch, which the absent
        // cells of a sparse matrix would make unpredictable.
        const uint32_t absent =
            0u - static_cast<uint32_t>(std::bit_cast<uint32_t>(v) == kAbsentBits);
        right ^= (right ^ n.default_right) & absent;
      }
      nid[l] = n.left + right;
      sums[nid[l]] += lanes.pair[l];
    }
  }
}

// Unpacking costs a store per cell of the row, which pays while the rows store a good share of
// their cells and are short enough that kLanes of them stay in the first-level cache.
constexpr uint64_t kMaxUnpackedColumns = 1024;

bool unpacking_pays(uint64_t stored, uint64_t num_col) {
  return num_col <= kMaxUnpackedColumns && stored * 4 >= kLanes * num_col;
}

// Rows [r, r + kLanes) as full rows in `out`, kLanes x num_col cells.
void unpack_lanes(const DMatrix& dm, size_t r, std::span<float> out) {
  const uint64_t num_col = dm.num_col();
  std::fill(out.begin(), out.end(), std::bit_cast<float>(kAbsentBits));
  for (size_t l = 0; l < kLanes; ++l) {
    const RowView row = dm.row(r + l);
    float* cells = out.data() + l * num_col;
    for (size_t k = 0; k < row.size(); ++k) {
      const float v = row.values[k];
      cells[row.col_idx[k]] =
          std::bit_cast<uint32_t>(v) == kAbsentBits ? std::numeric_limits<float>::quiet_NaN() : v;
    }
  }
}

// A walk reads a row at places known only step by step, which the hardware does not foresee:
// rows a few dozen ahead are fetched now, so that those loads find them in cache.
constexpr size_t kRowsAhead = 4 * kLanes;

template <class T>
void prefetch_span(const T* data, uint64_t begin, uint64_t end) {
  constexpr uint64_t kLine = 64 / sizeof(T);
  for (uint64_t k = begin; k < end; k += kLine) __builtin_prefetch(data + k);
}

// The walk of one chunk's rows. The root takes every row, so its sum is kept apart from the
// others' and out of memory.
class ChunkWalk {
 public:
  ChunkWalk(const RegTree& tree, const WalkNode* nodes, bool plain, int32_t depth,
            const DMatrix& dm, std::span<const GradientPair> gpair)
      : tree_(tree),
        nodes_(nodes),
        plain_(plain),
        depth_(depth),
        dm_(dm),
        gpair_(gpair),
        unpacked_(plain && dm.num_col() <= kMaxUnpackedColumns ? kLanes * dm.num_col() : 0) {}

  void add_path_sums(size_t begin, size_t end, std::span<GradStats> sums) {
    std::fill(sums.begin(), sums.end(), GradStats{});
    GradStats root;
    size_t r = begin;
    while (r < end) {
      if (r + kLanes <= end && add_group_paths(r, end, root, sums.data())) {
        r += kLanes;
        continue;
      }
      prefetch_row(r + kRowsAhead, end);
      const GradStats pair{gpair_[r].grad, gpair_[r].hess};
      root += pair;
      add_path(tree_, nodes_, SearchedRow{dm_.row(r), dm_.num_col()}, pair, sums.data());
      ++r;
    }
    sums[0] = root;
  }

 private:
  // The kLanes rows from r side by side, when they store every cell or are worth unpacking;
  // false, having done nothing, otherwise.
  [[gnu::always_inline]] bool add_group_paths(size_t r, size_t end, GradStats& root,
                                              GradStats* sums) {
    const uint64_t num_col = dm_.num_col();
    const uint64_t* row_ptr = dm_.row_ptr.data();
    const uint64_t stored = row_ptr[r + kLanes] - row_ptr[r];
    // kLanes rows that store every column hold their cells at consecutive offsets.
    const bool full = stored == kLanes * num_col;
    if (!full && !(plain_ && unpacking_pays(stored, num_col))) return false;
    const LanePairs lanes(&gpair_[r]);
    for (const GradStats& p : lanes.pair) root += p;
    if (r + kRowsAhead + kLanes <= end) {
      const uint64_t first = row_ptr[r + kRowsAhead];
      const uint64_t last = row_ptr[r + kRowsAhead + kLanes];
      prefetch_span(dm_.values.data(), first, last);
      if (!full) prefetch_span(dm_.col_idx.data(), first, last);
    }
    const float* values = dm_.values.data() + row_ptr[r];
    if (!full) {
      unpack_lanes(dm_, r, unpacked_);
      add_plain_lane_paths<true>(nodes_, depth_, unpacked_.data(), num_col, lanes, sums);
    } else if (plain_) {
      add_plain_lane_paths<false>(nodes_, depth_, values, num_col, lanes, sums);
    } else {
      add_lane_paths(tree_, nodes_, depth_, values, num_col, lanes, sums);
    }
    return true;
  }

  void prefetch_row(size_t r, size_t end) const {
    if (r >= end) return;
    const uint64_t first = dm_.row_ptr[r];
    const uint64_t last = dm_.row_ptr[r + 1];
    prefetch_span(dm_.col_idx.data(), first, last);
    prefetch_span(dm_.values.data(), first, last);
  }

  const RegTree& tree_;
  const WalkNode* nodes_;
  bool plain_;
  int32_t depth_;
  const DMatrix& dm_;
  std::span<const GradientPair> gpair_;
  std::vector<float> unpacked_;
};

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
  // A plain walk needs a column to read; a matrix without any has only leaf-only trees here.
  const bool plain = is_plain(nodes) && dm.num_col() > 0;
  std::vector<std::vector<GradStats>> wave(std::min(n_chunks, kWaveChunks),
                                           std::vector<GradStats>(nodes.size()));
  std::vector<GradStats> totals(n_nodes);
  for (size_t first = 0; first < n_chunks; first += kWaveChunks) {
    const size_t count = std::min(kWaveChunks, n_chunks - first);
    parallel_for(0, count, [&](size_t c) {
      const size_t begin = (first + c) * kChunkRows;
      ChunkWalk(tree, nodes.data(), plain, depth, dm, gpair)
          .add_path_sums(begin, std::min(begin + kChunkRows, n_rows), wave[c]);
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
