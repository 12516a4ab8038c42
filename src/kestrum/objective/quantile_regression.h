// Objectives with one output per alpha: `QuantileRegression` (reg:quantileerror), whose outputs
// are sorted per row, and `ExpectileRegression` (reg:expectileerror), whose outputs are built
// non-decreasing by cumulative softplus steps.
#pragma once

#include <memory>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/objective/objective.h"

namespace kestrum {

// InvalidParameter {"quantile_alpha", "at least one value is required"} for an empty list.
Result<std::unique_ptr<Objective>> make_quantile_regression(std::vector<float> alphas);
// InvalidParameter {"expectile_alpha", "at least one value is required"} for an empty list.
Result<std::unique_ptr<Objective>> make_expectile_regression(std::vector<float> alphas);

}  // namespace kestrum
