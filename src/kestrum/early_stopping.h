// Early stopping: watches the last metric of the last evaluation set and ends the training loop
// once it has not improved for a given number of iterations. It never removes trees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error.h"

namespace kestrum {

class EarlyStopping {
 public:
  // InvalidParameter "early_stopping_rounds" without an evaluation set or a metric. `maximize`
  // absent: chosen from the watched metric's name.
  static Result<EarlyStopping> create(uint32_t early_stopping_rounds, std::optional<bool> maximize,
                                      size_t num_eval_sets,
                                      std::span<const std::string> metric_names);

  // Feeds iteration `iteration`'s evaluation row; true when the loop stops now.
  bool feed(uint32_t iteration, std::span<const std::pair<std::string, double>> row);

  // Whether larger watched values are better when no direction is given.
  static bool maximizes(std::string_view metric_name);

  size_t watched_index = 0;
  double best_score = 0.0;
  uint32_t best_iteration = 0;
  uint32_t stopping_rounds = 0;
  uint32_t rounds_without_improvement = 0;
  bool maximize = false;
  bool has_best = false;
};

}  // namespace kestrum
