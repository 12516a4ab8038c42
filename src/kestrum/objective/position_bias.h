// Position debiasing of the ranking objective: per-position bias factors, learnt across gradient
// calls, that discount pairs by how likely their positions were to be judged at all. A position
// is a document's place in its query group's input order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

// What one pair adds to the accumulators. The factors only change between gradient calls, so
// the terms of many pairs can be formed in any order and added later in pair order.
struct PairBiasTerms {
  uint32_t dh = 0;
  uint32_t dl = 0;
  double plus = 0.0;   // to lambda_plus[dh] when has_plus
  double minus = 0.0;  // to lambda_minus[dl] when has_minus
  bool has_plus = false;
  bool has_minus = false;
};

struct PositionBias {
  // k positions with factors 1, empty accumulators and exponent 1 / (1 + bias_norm).
  PositionBias(size_t k, double bias_norm);

  // The terms of one pair: its lambda (its delta `d` weighted by ln(1 / (1 - m)), with m the
  // pair's probability) for the accumulators of the higher document `dh` and the lower document
  // `dl`; nothing when either position is at or beyond k.
  std::optional<PairBiasTerms> terms(uint32_t dh, uint32_t dl, double m, double d) const;
  // What the pair's gradient and hessian are divided by: nothing unless both factors are usable.
  // Both positions must be below k.
  std::optional<double> divisor(uint32_t dh, uint32_t dl) const;
  void add(const PairBiasTerms& terms);
  // add(terms(...)); gives the divisor, nothing beyond k.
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
