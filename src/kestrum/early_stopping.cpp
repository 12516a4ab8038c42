// Direction rule and the per-iteration improvement test of early stopping.
#include "kestrum/early_stopping.h"

#include <array>

namespace kestrum {

// "mape" is tested first because it begins with "map", one of the maximising prefixes below, yet
// smaller values are better. Other names match by prefix, so "ndcg@5" or "auc-pr" maximise and
// anything unmatched minimises.
bool EarlyStopping::maximizes(std::string_view name) {
  if (name == "mape") return false;
  static constexpr std::array<std::string_view, 6> kMaximizing{
      "auc", "pre", "map", "ndcg", "ams", "interval-regression-accuracy"};
  for (const auto prefix : kMaximizing) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

Result<EarlyStopping> EarlyStopping::create(uint32_t early_stopping_rounds,
                                            std::optional<bool> maximize, size_t num_eval_sets,
                                            std::span<const std::string> metric_names) {
  if (num_eval_sets == 0 || metric_names.empty()) {
    return fail(Error::invalid("early_stopping_rounds",
                               "early stopping needs at least one evaluation set and one metric"));
  }
  EarlyStopping state;
  // The last entry of the evaluation row: 2 sets with 3 metrics each give index 5.
  state.watched_index = num_eval_sets * metric_names.size() - 1;
  state.stopping_rounds = early_stopping_rounds;
  state.maximize = maximize.value_or(maximizes(metric_names.back()));
  return state;
}

bool EarlyStopping::feed(uint32_t iteration, std::span<const std::pair<std::string, double>> row) {
  const double v = row[watched_index].second;
  // The first fed value always becomes the best. After that, only a strict gain counts: a tie, or
  // a NaN that fails both comparisons, adds a round without improvement.
  const bool improves = !has_best || (maximize ? v > best_score : v < best_score);
  if (improves) {
    best_score = v;
    best_iteration = iteration;
    rounds_without_improvement = 0;
    has_best = true;
  } else {
    ++rounds_without_improvement;
  }
  // With 3 stopping rounds, the third non-improving iteration in a row ends the loop. With 0,
  // every call returns true.
  return rounds_without_improvement >= stopping_rounds;
}

}  // namespace kestrum
