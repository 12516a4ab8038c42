// The sibling subtraction: a child's histogram is its parent's minus its built sibling's, so only
// one child of each split is built from rows.
#pragma once

#include <span>

#include "kestrum/tree/hist/histogram.h"

namespace kestrum {

// other = parent - built, bin by bin; `other` may be `parent` itself.
struct HistDifference {
  std::span<GradStats> other;
  std::span<const GradStats> parent;
  std::span<const GradStats> built;
};

// The bins `bins` of one difference, gradient and hessian each in f64.
void subtract_bins(const HistDifference& d, IndexRange bins);

// Every difference, in parallel over 2048-bin chunks.
void subtract_hists(std::span<const HistDifference> differences);

}  // namespace kestrum
