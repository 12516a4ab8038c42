// Multi-class error and log-loss: one loss per row from its block of class scores.
#include "kestrum/metric/multiclass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrum/metric/metric_inputs.h"
#include "kestrum/metric/weighted_sum.h"

namespace kestrum {
namespace {

// Truncation toward zero; negative and NaN labels give class 0, huge ones saturate.
uint32_t label_class(float label) {
  if (!(label > 0.0f)) return 0;
  if (label >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(label);
}

// The first strict maximum; NaN never wins, and a row with nothing above the lowest finite
// value predicts class 0.
uint64_t predicted_class(std::span<const float> row) {
  float best = std::numeric_limits<float>::lowest();
  uint64_t best_index = 0;
  for (uint64_t j = 0; j < row.size(); ++j) {
    if (row[j] > best) {
      best = row[j];
      best_index = j;
    }
  }
  return best_index;
}

double class_logloss(std::span<const float> row, uint32_t cls) {
  constexpr float kFloor = 1e-16f;
  if (cls >= row.size()) return -std::log(static_cast<double>(kFloor));
  const float p = row[cls];
  return -std::log(static_cast<double>(p > kFloor ? p : kFloor));
}

}  // namespace

double MultiClass::eval(std::span<const float> predictions, const MetaInfo& info) const {
  check_row_metric_inputs(predictions, info);
  const uint64_t n = info.num_row;
  if (n == 0) return 0.0;
  const uint64_t outputs = outputs_per_row(predictions.size(), n);
  const uint64_t targets = std::max<uint64_t>(info.num_target, 1);
  const auto row_of = [&](uint64_t i) { return predictions.subspan(i * outputs, outputs); };
  const auto class_of = [&](uint64_t i) { return label_class(info.labels[i * targets]); };
  if (logloss_) {
    return weighted_losses<LossCost::Costly>(
               n, 1, info,
               [&](uint64_t i, uint64_t) { return class_logloss(row_of(i), class_of(i)); })
        .mean();
  }
  return weighted_losses<LossCost::Cheap>(n, 1, info,
                                          [&](uint64_t i, uint64_t) {
                                            return predicted_class(row_of(i)) != class_of(i) ? 1.0
                                                                                             : 0.0;
                                          })
      .mean();
}

std::unique_ptr<Metric> make_multi_class(bool logloss) {
  return std::make_unique<MultiClass>(logloss);
}

}  // namespace kestrum
