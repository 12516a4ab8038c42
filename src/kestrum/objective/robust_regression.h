// Objectives for heavy-tailed residuals: `PseudoHuber` (reg:pseudohubererror) and
// `MeanAbsoluteError` (reg:absoluteerror), whose sign gradient is smoothed by the residual scale.
#pragma once

#include <memory>

#include "kestrum/objective/objective.h"

namespace kestrum {

// Elementwise; `huber_slope` > 0.
std::unique_ptr<Objective> make_pseudo_huber(float huber_slope);
// Row-wise, output j against label column j.
std::unique_ptr<Objective> make_mean_absolute_error();

}  // namespace kestrum
