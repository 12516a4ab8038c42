// `RegLossObj`: the squared-error, squared-log-error and logistic objectives, one elementwise
// objective with a loss kind.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrum/objective/objective.h"

namespace kestrum {

// The two logistic kinds share every formula and differ only in name and default metric.
enum class RegLossKind : uint8_t { SquaredError, SquaredLogError, RegLogistic, BinaryLogistic };

// Rows labelled exactly 1.0 count `scale_pos_weight` times their weight, whatever the kind.
std::unique_ptr<Objective> make_reg_loss(RegLossKind kind, float scale_pos_weight);

}  // namespace kestrum
