// The survival objectives: the Cox proportional-hazards partial likelihood on right-censored
// times, and the accelerated-failure-time model on censoring intervals.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/objective/objective.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// survival:cox: positive labels are event times, negative ones censoring times.
std::unique_ptr<Objective> make_cox_regression();
// survival:aft with a log-time distribution of the given scale (> 0).
std::unique_ptr<Objective> make_aft_survival(float scale, AftDistribution distribution);

}  // namespace kestrum
