// The ranking gradient as plainly as it can be written: groups one after another on the calling
// thread, every pair added straight into the documents' gradient pairs. The reference that the
// parallel schedule is tested against.
#pragma once

#include <span>

#include "kestrum/objective/position_bias.h"
#include "kestrum/objective/rank_settings.h"
#include "kestrum/stats/gradient_pair.h"

namespace kestrum {

// Adds every group's pair gradients into `out` (zeroed, one pair per margin) and records the
// pairs in `bias` when there is one.
void plain_rank_gradient(const RankInputs& in, PositionBias* bias, std::span<GradientPair> out);

}  // namespace kestrum
