// Base-score and scale estimators shared by several objectives: the weighted label mean, one
// Newton step with the objective's own gradients, and the residual scale that smooths the
// absolute-error and quantile gradients. Sums are f64 in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"
#include "kestrum/objective/objective.h"

namespace kestrum {

// Which label column output j of `smoothing_scale` is compared with.
enum class LabelColumn : uint8_t {
  PerOutput,  // column min(j, T - 1)
  First,      // column 0
};

// k weighted label means, output j reading column min(j, T - 1); zeros without rows, 0 for an
// output whose weights sum to exactly 0.
std::vector<float> fit_intercept_glm_like(const MetaInfo& info, size_t k);

// One Newton step from margin 0 with `objective.get_gradient` (iteration 0): K = max(1,
// num_target) values -G/H, 0 where H < 1e-6. The result is a margin; callers transform it.
std::vector<float> fit_intercept_newton(Objective& objective, const MetaInfo& info);

// One Newton step from `start` (K = max(1, num_target) values, repeated for every row): start_k -
// G/H where H >= 1e-6, start_k unchanged otherwise.
std::vector<float> fit_intercept_newton(Objective& objective, const MetaInfo& info,
                                        std::vector<float> start);

// Per output j < k: the squared weighted mean over rows of sqrt(|margin[r × k + j] - label|);
// zeros without rows or when the weights sum to <= 0.
std::vector<float> smoothing_scale(std::span<const float> margins, const MetaInfo& info, size_t k,
                                   LabelColumn rule);

}  // namespace kestrum
