// The metrics' length checks, with the fixed messages that name the short vector.
#include "kestrum/metric/metric_inputs.h"

#include <algorithm>

#include "kestrum/error.h"

namespace kestrum {

// A num_target of 0 counts as one label column, so 100 rows need 100 labels either way, and 100
// rows with 3 targets need 300.
void check_row_metric_inputs(std::span<const float> predictions, const MetaInfo& info) {
  check_predictions_cover(predictions, info);
  check_labels_cover(info.labels, info.num_row * std::max<uint64_t>(info.num_target, 1));
}

void check_predictions_cover(std::span<const float> predictions, const MetaInfo& info) {
  // This is only a lower bound: 300 predictions for 100 rows pass, and callers read the extra
  // length as outputs per row.
  if (predictions.size() < info.num_row) fatal("metric: prediction vector shorter than num_row");
}

void check_labels_cover(std::span<const float> labels, uint64_t count) {
  if (labels.size() < count) fatal("metric: label vector shorter than the rows read");
}

void check_bounds_cover(std::span<const float> lower, std::span<const float> upper, uint64_t rows) {
  if (lower.size() < rows || upper.size() < rows) {
    fatal("metric: label or bound vector shorter than the rows read");
  }
}

void check_weights_cover(const RowWeights& weights, uint64_t rows) {
  // A weight set with no row vector passes without any size check.
  if (weights.rows() && weights.rows()->size() < rows) {
    fatal("metric: weight vector shorter than the rows read");
  }
}

}  // namespace kestrum
