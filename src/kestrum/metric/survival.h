// The survival metrics: Cox partial negative log-likelihood, the accelerated-failure-time
// negative log-likelihood over censoring intervals, and the share of predicted times inside them.
#pragma once

#include <memory>

#include "kestrum/metric/metric.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// "cox-nloglik"; expects hazard ratios (exp of the margin).
std::unique_ptr<Metric> make_cox_nloglik();
// "aft-nloglik"; expects log-time margins.
std::unique_ptr<Metric> make_aft_nloglik(float scale, AftDistribution distribution);
// "interval-regression-accuracy"; expects log-time margins.
std::unique_ptr<Metric> make_interval_regression_accuracy();

}  // namespace kestrum
