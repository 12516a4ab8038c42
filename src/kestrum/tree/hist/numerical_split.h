// The search of one numerical feature of a node over its histogram, in both missing-value
// directions, taking its non-empty bins a block at a time.
#pragma once

#include <cstdint>

#include "kestrum/tree/hist/split_search.h"

namespace kestrum {

// The best split of numerical feature f of node `nid`; a new entry when no split gains.
SplitResult numerical_split(const SplitInputs& in, uint64_t nid, uint32_t f);

}  // namespace kestrum
