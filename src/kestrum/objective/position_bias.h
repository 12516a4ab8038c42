// Position debiasing of the ranking objective: per-position bias factors, learnt across gradient
// calls, that discount pairs by how likely their positions were to be judged at all. A position
// is a document's place in its query group's input order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

struct PositionBias {
  // k positions with factors 1, empty accumulators and exponent 1 / (1 + bias_norm).
  PositionBias(size_t k, double bias_norm);

  // Adds one pair's lambda (its delta `d` weighted by ln(1 / (1 - m)), with m the pair's
  // probability) to the accumulators of the higher document `dh` and the lower document `dl`.
  // Gives the divisor of the pair's gradient and hessian when both factors are usable; nothing
  // when either position is at or beyond k.
  std::optional<double> record_pair(uint32_t dh, uint32_t dl, double m, double d);

  // Replaces the factors by the accumulators relative to position 0, raised to the exponent, and
  // resets the accumulators. A factor set whose position-0 accumulator is below 1e-16 is kept.
  void update();

  std::vector<double> t_plus;
  std::vector<double> t_minus;
  std::vector<double> lambda_plus;
  std::vector<double> lambda_minus;
  double exponent;
};

}  // namespace kestrum
