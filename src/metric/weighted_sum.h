// The reduction shared by the per-(row, output) metrics: f64 sums in row order, then the weighted
// mean, which falls back to the plain sum when the weights add up to exactly zero.
#pragma once

#include <cstdint>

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

}  // namespace kestrum
