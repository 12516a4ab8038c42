// The three log-time distributions. Where exp(z) (or its square) overflows, densities and
// derivatives are taken as 0 rather than the NaN that inf / inf would give.
#include "kestrum/stats/aft_distribution.h"

#include <cmath>

namespace kestrum {
namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kSqrtTwo = 1.4142135623730951;
constexpr AftDistribution kNormal = AftDistribution::Normal;
constexpr AftDistribution kLogistic = AftDistribution::Logistic;

}  // namespace

// Works on |x| and restores the sign at the end, since erf is odd; t then lies in (0, 1] for every
// finite x.
double erf_approx(double x) {
  const double a = std::fabs(x);
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)));
  const double y = 1.0 - t * poly * std::exp(-a * a);
  return x < 0.0 ? -y : y;
}

template <AftDistribution D>
double AftDist<D>::pdf(double z) {
  if constexpr (D == kNormal) {
    return std::exp(-z * z / 2.0) / kSqrtTwoPi;
  } else if constexpr (D == kLogistic) {
    const double e = std::exp(z);
    // Once e or e * e is infinite, e / (1 + e)^2 would be inf / inf; for example, z = 400 leaves e
    // finite but e * e infinite.
    if (std::isinf(e) || std::isinf(e * e)) return 0.0;
    return e / ((1.0 + e) * (1.0 + e));
  } else {
    const double e = std::exp(z);
    if (std::isinf(e)) return 0.0;
    return e * std::exp(-e);
  }
}

template <AftDistribution D>
double AftDist<D>::cdf(double z) {
  if constexpr (D == kNormal) {
    return 0.5 * (1.0 + erf_approx(z / kSqrtTwo));
  } else if constexpr (D == kLogistic) {
    const double e = std::exp(z);
    // Here e / (1 + e) would be inf / inf, and the function has already reached 1.
    if (std::isinf(e)) return 1.0;
    return e / (1.0 + e);
  } else {
    // No guard is needed: an infinite exp(z) gives exp(-inf) = 0 and a result of 1.
    return 1.0 - std::exp(-std::exp(z));
  }
}

template <AftDistribution D>
AftDensity AftDist<D>::density(double z) {
  const double f = pdf(z);
  if constexpr (D == kNormal) {
    // Uses f' = -z f and f'' = (z² - 1) f, so the density is computed once.
    return {f, -z * f, (z * z - 1.0) * f};
  } else if constexpr (D == kLogistic) {
    const double e = std::exp(z);
    if (std::isinf(e) || std::isinf(e * e)) return {f, 0.0, 0.0};
    // At z = 0, e = 1, so df = 0 and ddf = f · (1 - 4 + 1) / 4 = -f / 2.
    return {f, f * (1.0 - e) / (1.0 + e), f * (e * e - 4.0 * e + 1.0) / ((1.0 + e) * (1.0 + e))};
  } else {
    const double e = std::exp(z);
    // pdf returns 0 once e overflows, but (1 - e) · 0 would still be NaN, hence the separate
    // guards.
    const double df = std::isinf(e) ? 0.0 : (1.0 - e) * f;
    const double ddf = std::isinf(e) || std::isinf(e * e) ? 0.0 : f * (e * e - 3.0 * e + 1.0);
    return {f, df, ddf};
  }
}

// These match the header's extern declarations, so the three bodies are compiled only here.
template struct AftDist<AftDistribution::Normal>;
template struct AftDist<AftDistribution::Logistic>;
template struct AftDist<AftDistribution::Extreme>;

}  // namespace kestrum
