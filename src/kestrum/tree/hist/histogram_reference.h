// The obvious histogram loop, one row after another: the oracle of the histogram tests and the
// baseline of the histogram benchmarks. Never used by the grower.
#pragma once

#include <span>

#include "kestrum/data/gradient_index.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/hist/histogram.h"

namespace kestrum {

// Adds the pairs of `rows` into `hist`, reading each bin through the index's own accessors.
inline void build_hist_reference(std::span<GradStats> hist, std::span<const uint32_t> rows,
                                 const GHistIndex& gidx, std::span<const GradientPair> gpair) {
  for (const uint32_t r : rows) {
    const double g = gpair[r].grad;
    const double h = gpair[r].hess;
    const uint64_t begin = gidx.dense ? r * gidx.row_stride : gidx.row_ptr[r];
    const uint64_t end = gidx.dense ? begin + gidx.row_stride : gidx.row_ptr[r + 1];
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t bin =
          gidx.dense ? gidx.index.get(k) + gidx.offsets[k - begin] : gidx.index.get(k);
      hist[bin].sum_grad += g;
      hist[bin].sum_hess += h;
    }
  }
}

}  // namespace kestrum
