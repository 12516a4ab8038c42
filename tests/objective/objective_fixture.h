// The gradient call every objective test makes, on an output buffer holding stale pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/objective/objective.h"

namespace kestrum::objective_fixture {

inline std::vector<GradientPair> gradients(Objective& objective, const std::vector<float>& margins,
                                           const MetaInfo& info, uint32_t iteration = 0) {
  // Stale contents must be discarded.
  std::vector<GradientPair> out(3, GradientPair{7.0f, 7.0f});
  objective.get_gradient(margins, info, iteration, out);
  return out;
}

}  // namespace kestrum::objective_fixture
