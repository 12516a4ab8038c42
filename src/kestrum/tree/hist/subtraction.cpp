// Each bin's difference reads only that bin, so the chunks and the ranges a schedule subtracts
// may run in any order and give the same histogram.
#include "kestrum/tree/hist/subtraction.h"

#include "kestrum/threading.h"

namespace kestrum {

void subtract_bins(const HistDifference& d, IndexRange bins) {
  for (uint64_t b = bins.begin; b < bins.end; ++b) {
    d.other[b].sum_grad = d.parent[b].sum_grad - d.built[b].sum_grad;
    d.other[b].sum_hess = d.parent[b].sum_hess - d.built[b].sum_hess;
  }
}

void subtract_hists(std::span<const HistDifference> differences) {
  if (differences.empty()) return;
  const uint64_t n_bins = differences.front().other.size();
  const uint64_t chunks = hist_bin_chunks(n_bins);
  parallel_for(0, differences.size() * chunks, [&](size_t k) {
    subtract_bins(differences[k / chunks], bin_chunk(k % chunks, n_bins));
  });
}

}  // namespace kestrum
