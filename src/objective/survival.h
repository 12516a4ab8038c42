// The survival objectives: the Cox proportional-hazards partial likelihood on right-censored
// times, and the accelerated-failure-time model on censoring intervals.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "objective/objective.h"
#include "parameters/learning.h"

namespace kestrum {

// survival:cox: positive labels are event times, negative ones censoring times.
std::unique_ptr<Objective> make_cox_regression();
// survival:aft with a log-time distribution of the given scale (> 0).
std::unique_ptr<Objective> make_aft_survival(float scale, AftDistribution distribution);

// Row indices ordered by absolute label (compared by bit pattern, so NaN after infinity),
// ascending or descending; equal absolute labels keep their row order. The Cox objective walks
// times upwards, its metric downwards.
std::vector<uint64_t> order_by_abs_label(std::span<const float> labels, bool descending);

// The ends of every row's censoring interval: the bound vector when set, else the labels (entry i
// for row i, without the target stride). Shared by the AFT objective and the survival metrics.
std::span<const float> censoring_lower(const MetaInfo& info);
std::span<const float> censoring_upper(const MetaInfo& info);

}  // namespace kestrum
