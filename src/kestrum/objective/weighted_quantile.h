// The (weighted) alpha-quantile of a sequence under the IEEE 754 total order, used for the
// quantile objective's base scores.
#pragma once

#include <optional>
#include <span>

namespace kestrum {

// 0 for an empty sequence. Without weights: linear interpolation at (n - 1) × alpha. With
// weights (weights[i] belongs to values[i]): the first value whose running weight reaches
// total × alpha, the midpoint with its successor on an exact hit; the smallest value when the
// weights sum to <= 0, the largest when the target is never reached. Alpha lies in [0, 1]; there
// are fewer than 2^32 values.
float weighted_quantile(std::span<const float> values,
                        std::optional<std::span<const float>> weights, float alpha);

}  // namespace kestrum
