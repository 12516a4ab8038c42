// The `refresh` updater: recomputes a grown tree's node statistics (and optionally its leaf
// values) from the current gradient pairs without changing its structure.
#pragma once

#include <span>

#include "kestrum/data/dmatrix.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/tree/model.h"
#include "kestrum/tree/param.h"

namespace kestrum {

// Rewrites every node's `sum_hess` and `base_weight` and every split's `loss_chg` from the sums
// of the pairs of the rows whose path passes through the node; leaf values become weight x eta
// when `refresh_leaf` is set. `gpair` holds one pair per row of `dm`. The totals do not depend on
// the number of threads.
void refresh(RegTree& tree, const DMatrix& dm, std::span<const GradientPair> gpair,
             const TrainParam& param, bool refresh_leaf);

}  // namespace kestrum
