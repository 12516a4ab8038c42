// The reduction shared by the per-(row, output) metrics: f64 sums in row order, then the weighted
// mean, which falls back to the plain sum when the weights add up to exactly zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestrum/data/dmatrix.h"
#include "kestrum/metric/metric_inputs.h"
#include "kestrum/threading.h"

namespace kestrum {

// Outputs per row of a prediction vector: its length over the row count, at least 1.
// Callers handle num_row = 0 before asking.
inline uint64_t outputs_per_row(uint64_t num_predictions, uint64_t num_row) {
  const uint64_t k = num_predictions / num_row;
  return k == 0 ? 1 : k;
}

struct WeightedSum {
  double sum = 0.0;
  double wsum = 0.0;

  void add(double loss, double weight) {
    sum += loss * weight;
    wsum += weight;
  }
  // sum / wsum; a NaN wsum divides, an exactly zero one leaves the sum unnormalised.
  double mean() const { return wsum == 0.0 ? sum : sum / wsum; }
};

// Rows per piece of the parallel loss loops.
inline constexpr size_t kMetricRowChunk = 4096;

// term(0) + term(1) + ... in f64 from 0.0, left to right. Long sums on a pool of several threads
// compute their terms in parallel pieces first; the additions stay in that order either way.
template <class Term>
double sum_in_order(size_t count, Term&& term) {
  double sum = 0.0;
  if (count <= kMetricRowChunk || current_num_threads() == 1) {
    for (size_t j = 0; j < count; ++j) sum += term(j);
    return sum;
  }
  const auto terms = std::make_unique_for_overwrite<double[]>(count);
  parallel_for_chunks(count, kMetricRowChunk, [&](size_t, size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) terms[j] = term(j);
  });
  for (size_t j = 0; j < count; ++j) sum += terms[j];
  return sum;
}

// Whether a loss costs more to compute than to store and read back.
enum class LossCost : uint8_t { Cheap, Costly };

// Adds `loss(row, output)` with the row's weight for every row and output, row-major, on the
// calling thread. On a pool of several threads costly losses are computed first in parallel
// pieces (`loss` must be safe to call concurrently); the additions keep their order either way,
// so the sums never depend on the thread count. Weights, when present, must cover the rows; one
// per query group is the weight of each of the group's rows.
template <LossCost kCost, class Loss>
WeightedSum weighted_losses(uint64_t rows, uint64_t outputs, const MetaInfo& info, Loss&& loss) {
  const RowWeights weights(info);
  check_weights_cover(weights, rows);
  WeightedSum acc;
  if (kCost == LossCost::Cheap || current_num_threads() == 1) {
    for (uint64_t i = 0; i < rows; ++i) {
      const double w = weights[i];
      for (uint64_t j = 0; j < outputs; ++j) acc.add(loss(i, j), w);
    }
  } else {
    const auto losses = std::make_unique_for_overwrite<double[]>(rows * outputs);
    parallel_for_chunks(rows, kMetricRowChunk, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        for (uint64_t j = 0; j < outputs; ++j) losses[i * outputs + j] = loss(i, j);
      }
    });
    for (uint64_t i = 0; i < rows; ++i) {
      const double w = weights[i];
      for (uint64_t j = 0; j < outputs; ++j) acc.add(losses[i * outputs + j], w);
    }
  }
  return acc;
}

}  // namespace kestrum
