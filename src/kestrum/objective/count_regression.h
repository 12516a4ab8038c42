// Log-link objectives for positive or count-like targets: `GammaRegression` (reg:gamma),
// `PoissonRegression` (count:poisson) and `TweedieRegression` (reg:tweedie). Margins are the
// logarithm of the predicted mean.
#pragma once

#include <memory>

#include "kestrum/objective/objective.h"

namespace kestrum {

std::unique_ptr<Objective> make_gamma_regression();
// `max_delta_step` >= 0 raises the hessian to exp(margin + max_delta_step).
std::unique_ptr<Objective> make_poisson_regression(float max_delta_step);
// `tweedie_variance_power` in [1, 2).
std::unique_ptr<Objective> make_tweedie_regression(float tweedie_variance_power);

}  // namespace kestrum
