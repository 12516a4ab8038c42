// The log-time distributions of the accelerated-failure-time objective and metric: density,
// distribution function and the density's first two derivatives, all in f64, in one place so
// that the gradients and the metric agree.
#pragma once

#include "kestrum/error.h"
#include "kestrum/parameters/learning.h"

namespace kestrum {

// The density and its first two derivatives at one point.
struct AftDensity {
  double f;
  double df;
  double ddf;
};

// One distribution as a type, so that per-row loops dispatch once per call.
template <AftDistribution D>
struct AftDist {
  static constexpr AftDistribution kind = D;
  static double pdf(double z);
  static double cdf(double z);
  static AftDensity density(double z);
};

extern template struct AftDist<AftDistribution::Normal>;
extern template struct AftDist<AftDistribution::Logistic>;
extern template struct AftDist<AftDistribution::Extreme>;

// Calls `fn(AftDist<D>{})` for the distribution `d`.
template <class Fn>
decltype(auto) with_aft_distribution(AftDistribution d, Fn&& fn) {
  switch (d) {
    case AftDistribution::Normal:
      return fn(AftDist<AftDistribution::Normal>{});
    case AftDistribution::Logistic:
      return fn(AftDist<AftDistribution::Logistic>{});
    case AftDistribution::Extreme:
      return fn(AftDist<AftDistribution::Extreme>{});
  }
  fatal("unknown AFT distribution");
}

// The Abramowitz and Stegun 7.1.26 approximation of erf used by the normal distribution.
double erf_approx(double x);

}  // namespace kestrum
