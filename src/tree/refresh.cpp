// Path sums are taken per 4096-row chunk and added in chunk order, so the totals are the same
// whatever the pool's size. Chunks run in waves whose sums are folded into the totals before the
// next wave starts, so the scratch does not grow with the row count.
#include "tree/refresh.h"

#include <algorithm>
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

// Adds each row's pair to every node on its path, root and leaf included.
void add_path_sums(const RegTree& tree, const DMatrix& dm, std::span<const GradientPair> gpair,
                   size_t begin, size_t end, std::span<GradStats> sums) {
  const uint64_t num_col = dm.num_col();
  std::fill(sums.begin(), sums.end(), GradStats{});
  for (size_t r = begin; r < end; ++r) {
    const RowView row = dm.row(r);
    uint64_t nid = 0;
    sums[0].add(gpair[r]);
    while (!tree.node(nid).is_leaf()) {
      const Node& node = tree.node(nid);
      const float* v = find_value(row, node.split_index, num_col);
      nid = v != nullptr ? tree.next_node_by_value(nid, *v)
                         : static_cast<uint64_t>(node.default_left ? node.left : node.right);
      sums[nid].add(gpair[r]);
    }
  }
}

std::vector<GradStats> node_totals(const RegTree& tree, const DMatrix& dm,
                                   std::span<const GradientPair> gpair) {
  const size_t n_nodes = tree.num_nodes();
  const size_t n_rows = dm.num_row();
  const size_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
  std::vector<std::vector<GradStats>> wave(std::min(n_chunks, kWaveChunks),
                                           std::vector<GradStats>(n_nodes));
  std::vector<GradStats> totals(n_nodes);
  for (size_t first = 0; first < n_chunks; first += kWaveChunks) {
    const size_t count = std::min(kWaveChunks, n_chunks - first);
    parallel_for(0, count, [&](size_t c) {
      const size_t begin = (first + c) * kChunkRows;
      add_path_sums(tree, dm, gpair, begin, std::min(begin + kChunkRows, n_rows), wave[c]);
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
