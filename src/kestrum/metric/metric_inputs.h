// Length checks of the vectors a metric reads per row: inputs too short for the reads are broken
// invariants and stop the process. Each is one size comparison before the metric's loop.
#pragma once

#include <cstdint>
#include <span>

#include "kestrum/data/dmatrix.h"
#include "kestrum/data/row_weights.h"

namespace kestrum {

// The per-row metrics (elementwise, pinball, multi-class): a prediction for every row and
// num_row × max(num_target, 1) labels. Their weights are checked by weighted_losses.
void check_row_metric_inputs(std::span<const float> predictions, const MetaInfo& info);

// `predictions` holds at least one entry per row.
void check_predictions_cover(std::span<const float> predictions, const MetaInfo& info);

// `labels` holds at least `count` entries.
void check_labels_cover(std::span<const float> labels, uint64_t count);

// Both ends of the censoring intervals (bounds or labels) hold at least `rows` entries.
void check_bounds_cover(std::span<const float> lower, std::span<const float> upper, uint64_t rows);

// Row weights, when present, hold at least `rows` entries.
void check_weights_cover(const RowWeights& weights, uint64_t rows);

}  // namespace kestrum
