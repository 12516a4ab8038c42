// Accumulation and update of the position-bias factors.
#include "kestrum/objective/position_bias.h"

#include <algorithm>
#include <cmath>

namespace kestrum {
namespace {

// Factors and accumulators below this (or NaN) are treated as unusable.
constexpr double kTiny = 1e-16;

// NaN fails the comparison, so it counts as unusable.
bool usable(double value) { return value >= kTiny; }

// factors[i] = (lambdas[i] / lambdas[0])^exponent when lambdas[0] is usable.
void rescale(std::vector<double>& factors, const std::vector<double>& lambdas, double exponent) {
  // Normalises by position 0: lambdas [2, 1] with exponent 0.5 give factors [1, about 0.707]. An
  // unusable first accumulator leaves the factors untouched.
  if (lambdas.empty() || !usable(lambdas[0])) return;
  const double first = lambdas[0];
  for (size_t i = 0; i < factors.size(); ++i) factors[i] = std::pow(lambdas[i] / first, exponent);
}

}  // namespace

// Factors start at 1 and accumulators at 0; bias_norm 1 gives exponent 0.5.
PositionBias::PositionBias(size_t k, double bias_norm)
    : t_plus(k, 1.0),
      t_minus(k, 1.0),
      lambda_plus(k, 0.0),
      lambda_minus(k, 0.0),
      exponent(1.0 / (1.0 + bias_norm)) {}

std::optional<PairBiasTerms> PositionBias::terms(uint32_t dh, uint32_t dl, double m,
                                                 double d) const {
  const size_t k = t_plus.size();
  if (dh >= k || dl >= k) return std::nullopt;
  // u = -log(1 - m), so m = 0.5 gives about 0.693.
  const double u = std::log(1.0 / (1.0 - m));
  PairBiasTerms out{.dh = dh, .dl = dl};
  // The plus term is divided by the low document's minus factor, and the minus term by the high
  // document's plus factor; an unusable factor drops its term.
  if (usable(t_minus[dl])) {
    out.plus = u * d / t_minus[dl];
    out.has_plus = true;
  }
  if (usable(t_plus[dh])) {
    out.minus = u * d / t_plus[dh];
    out.has_minus = true;
  }
  return out;
}

std::optional<double> PositionBias::divisor(uint32_t dh, uint32_t dl) const {
  // Indexes without a range check; record_pair calls it only after terms has accepted dh and dl.
  if (!usable(t_minus[dl]) || !usable(t_plus[dh])) return std::nullopt;
  return t_plus[dh] * t_minus[dl];
}

void PositionBias::add(const PairBiasTerms& terms) {
  if (terms.has_plus) lambda_plus[terms.dh] += terms.plus;
  if (terms.has_minus) lambda_minus[terms.dl] += terms.minus;
}

std::optional<double> PositionBias::record_pair(uint32_t dh, uint32_t dl, double m, double d) {
  const auto pair = terms(dh, dl, m, d);
  if (!pair) return std::nullopt;
  // The terms are accumulated even when the divisor below is unavailable.
  add(*pair);
  return divisor(dh, dl);
}

void PositionBias::update() {
  rescale(t_minus, lambda_minus, exponent);
  // Factors are rebuilt from this round's accumulators, which are then cleared for the next round.
  rescale(t_plus, lambda_plus, exponent);
  std::fill(lambda_plus.begin(), lambda_plus.end(), 0.0);
  std::fill(lambda_minus.begin(), lambda_minus.end(), 0.0);
}

}  // namespace kestrum
