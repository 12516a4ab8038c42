// The learning-task record: the objective with its parameters, the metrics to evaluate, and the
// base score and target settings shared by every booster.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/error.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

struct LearningTaskParameters {
  learning::Objective objective;        // reg:squarederror
  std::vector<EvalMetric> eval_metric;  // empty: the objective's default metric
  std::optional<float> base_score;      // starting prediction, in prediction space
  std::optional<uint32_t> num_target;   // targets per row required of the labels
  float scale_pos_weight = 1.0f;

  // Success or the first failing check: the objective, each metric in order, then the scalars
  // and the multi-class/multi-target combination.
  Status validate() const;
};

}  // namespace kestrum
