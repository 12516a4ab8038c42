// Path sums are taken per 4096-row chunk and added in chunk order, so the totals are the same
// whatever the pool's size. Chunks run in waves whose sums are folded into the totals before the
// next wave starts, so the scratch does not grow with the row count. The walk reads a packed copy
// of the tree's routing fields and takes rows eight at a time, fetched well ahead; rows that store
// every column index their values directly, others are laid out whole first when that pays.
#include "kestrum/tree/refresh.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/threading.h"
#include "kestrum/tree/flat_tree.h"
#include "kestrum/tree/split_evaluator.h"

namespace kestrum {
namespace {

constexpr size_t kChunkRows = 4096;
// Enough chunks per wave that every thread has several and the waves' barriers stay rare.
constexpr size_t kWaveChunks = 64;

// The pair, widened once, is added to every node on the row's path below the root, leaf
// included; the root's sum is the caller's.
template <class Row>
void add_path(const FlatTree& tree, const Row& row, const GradStats& pair, GradStats* sums) {
  tree.find_leaf(row, [&](uint32_t nid) { sums[nid] += pair; });
}

struct LanePairs {
  std::array<GradStats, kLanes> pair;

  explicit LanePairs(const GradientPair* pairs) {
    for (size_t l = 0; l < kLanes; ++l) pair[l] = {pairs[l].grad, pairs[l].hess};
  }
};

// Unpacking costs a store per cell of the row, which pays while the rows store a good share of
// their cells and are short enough that kLanes of them stay in the first-level cache.
constexpr uint64_t kMaxUnpackedColumns = 1024;

bool unpacking_pays(uint64_t stored, uint64_t num_col) {
  return num_col <= kMaxUnpackedColumns && stored * 4 >= kLanes * num_col;
}

// A walk reads a row at places known only step by step, which the hardware does not foresee:
// rows a few dozen ahead are fetched now, so that those loads find them in cache.
constexpr size_t kRowsAhead = 4 * kLanes;

// The walk of one chunk's rows. The root takes every row, so its sum is kept apart from the
// others' and out of memory.
class ChunkWalk {
 public:
  ChunkWalk(const FlatTree& tree, const DMatrix& dm, std::span<const GradientPair> gpair)
      : tree_(tree),
        dm_(dm),
        gpair_(gpair),
        unpacked_(tree.plain() && dm.num_col() <= kMaxUnpackedColumns ? kLanes * dm.num_col() : 0) {
  }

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
      add_path(tree_, SearchedRow{dm_.row(r), dm_.num_col()}, pair, sums.data());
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
    if (!full && !(tree_.plain() && unpacking_pays(stored, num_col))) return false;
    const LanePairs lanes(&gpair_[r]);
    for (const GradStats& p : lanes.pair) root += p;
    if (r + kRowsAhead + kLanes <= end) {
      const uint64_t first = row_ptr[r + kRowsAhead];
      const uint64_t last = row_ptr[r + kRowsAhead + kLanes];
      prefetch_span(dm_.values.data(), first, last);
      if (!full) prefetch_span(dm_.col_idx.data(), first, last);
    }
    // A node of depth d receives its pairs at step d, lane by lane, so still in row order; a
    // plain walk past a leaf adds to the sinks only.
    const auto add = [&](uint64_t l, uint32_t nid) { sums[nid] += lanes.pair[l]; };
    const float* values = dm_.values.data() + row_ptr[r];
    if (!full) {
      unpack_rows(dm_, r, kLanes, unpacked_);
      walk_plain_lanes<PastLeaf::Sink, true>(tree_, unpacked_.data(), num_col, add);
    } else if (tree_.plain()) {
      walk_plain_lanes<PastLeaf::Sink, false>(tree_, values, num_col, add);
    } else {
      walk_lanes(
          tree_, [&](uint64_t l) { return FullRow{values + l * num_col}; }, add);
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

  const FlatTree& tree_;
  const DMatrix& dm_;
  std::span<const GradientPair> gpair_;
  std::vector<float> unpacked_;
};

std::vector<GradStats> node_totals(const RegTree& tree, const DMatrix& dm,
                                   std::span<const GradientPair> gpair) {
  const size_t n_nodes = tree.num_nodes();
  const size_t n_rows = dm.num_row();
  const size_t n_chunks = ceil_div(n_rows, kChunkRows);
  const FlatTree flat(tree, dm.num_col());
  // The sinks take sums too.
  std::vector<std::vector<GradStats>> wave(std::min(n_chunks, kWaveChunks),
                                           std::vector<GradStats>(n_nodes + 2));
  std::vector<GradStats> totals(n_nodes);
  for (size_t first = 0; first < n_chunks; first += kWaveChunks) {
    const size_t count = std::min(kWaveChunks, n_chunks - first);
    parallel_for(0, count, [&](size_t c) {
      const size_t begin = (first + c) * kChunkRows;
      ChunkWalk(flat, dm, gpair)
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
