// The elementwise losses. Each kind gets its own instantiation of the row loop, chosen once per
// evaluation, so the loop body has no branch on the kind and no indirect call.
#include "kestrum/metric/elementwise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "kestrum/metric/metric_inputs.h"
#include "kestrum/metric/weighted_sum.h"

namespace kestrum {
namespace {

using Kind = ElementwiseKind;

// max(x, floor) that yields the floor for a NaN x.
float clamp_below(float x, float floor) { return x > floor ? x : floor; }

// The loss of one (label, prediction) pair for kind K, selected at compile time. The simpler kinds
// compute in f32 and widen the result, while Poisson, gamma and Tweedie compute in double.
template <Kind K>
double loss(float y, float p, float param) {
  if constexpr (K == Kind::Rmse) {
    // The difference is taken in f32 and squared in double; reduce takes the root of the weighted
    // mean.
    const float d = y - p;
    return static_cast<double>(d) * static_cast<double>(d);
  } else if constexpr (K == Kind::Rmsle) {
    // log1p of a value below -1 is NaN, and NaN propagates into the sum.
    const float d = std::log1p(y) - std::log1p(p);
    return static_cast<double>(d) * static_cast<double>(d);
  } else if constexpr (K == Kind::Mae) {
    return std::fabs(y - p);
  } else if constexpr (K == Kind::Mape) {
    // The label is the divisor here, so a zero label yields an infinite or NaN term.
    return std::fabs((y - p) / y);
  } else if constexpr (K == Kind::Mphe) {
    const float s = param;
    // With s = 1 and y - p = 3, q = 3 and the loss is sqrt(10) - 1 ≈ 2.162.
    const float q = (y - p) / s;
    return s * s * (std::sqrt(q * q + 1.0f) - 1.0f);
  } else if constexpr (K == Kind::LogLoss) {
    // A term whose factor is zero is skipped, so an infinite prediction never gives 0 * inf.
    const float pos = y != 0.0f ? -y * std::log(clamp_below(p, 1e-16f)) : 0.0f;
    // Clamping 1 - p at 1e-16 keeps the log finite for p ≥ 1. A NaN p also becomes the floor
    // through clamp_below.
    const float neg =
        1.0f - y != 0.0f ? -(1.0f - y) * std::log(clamp_below(1.0f - p, 1e-16f)) : 0.0f;
    return static_cast<double>(pos) + static_cast<double>(neg);
  } else if constexpr (K == Kind::Error) {
    // A prediction above the threshold counts as class 1. With threshold 0.5, p = 0.7 and y = 0
    // give 1, and p = 0.5 and y = 1 give 1.
    return p > param ? 1.0f - y : y;
  } else if constexpr (K == Kind::PoissonNLogLik) {
    const double m = clamp_below(p, 1e-16f);
    const double yd = y;
    // For y = 0 the loss reduces to m, since lnΓ(1) = 0 and the y term vanishes.
    return log_gamma(yd + 1.0) + m - yd * std::log(m);
  } else if constexpr (K == Kind::GammaNLogLik) {
    const double m = clamp_below(p, 1e-6f);
    const double theta = -1.0 / m;
    // This equals y/m + ln m. For m = 2 and y = 2, theta = -0.5 and the loss is 1 + ln 2.
    return -(static_cast<double>(y) * theta + std::log(-theta));
  } else if constexpr (K == Kind::GammaDeviance) {
    // Both values are shifted by the f32 1e-6 before the division, so a zero label or prediction
    // still gives a finite ratio.
    const double ys = y + 1e-6f;
    const double ps = p + 1e-6f;
    return ys / ps + std::log(ps / ys) - 1.0;
  } else {
    static_assert(K == Kind::TweedieNLogLik);
    const double rho = param;
    // p^(1−rho) and p^(2−rho) are formed as exp of a multiple of ln p.
    const double lp = std::log(static_cast<double>(p));
    return -static_cast<double>(y) * std::exp((1.0 - rho) * lp) / (1.0 - rho) +
           std::exp((2.0 - rho) * lp) / (2.0 - rho);
  }
}

template <Kind K>
double reduce(const WeightedSum& acc) {
  if constexpr (K == Kind::Rmse || K == Kind::Rmsle) {
    return std::sqrt(acc.mean());
  } else if constexpr (K == Kind::GammaDeviance) {
    // The f32 epsilon stands in for a weight sum that is zero or negative.
    const double divisor = acc.wsum > 0.0 || std::isnan(acc.wsum) ? acc.wsum : double{1e-6f};
    return 2.0 * acc.sum / divisor;
  } else {
    return acc.mean();
  }
}

template <Kind K>
double evaluate(std::span<const float> predictions, const MetaInfo& info, float param) {
  const uint64_t n = info.num_row;
  // A matrix without rows returns 0.0 before outputs_per_row is consulted.
  if (n == 0) return 0.0;
  const uint64_t outputs = outputs_per_row(predictions.size(), n);
  const uint64_t targets = std::max<uint64_t>(info.num_target, 1);
  // Rmse, Mae, Mape and Error are tagged Cheap and the rest Costly. The tag is passed to
  // weighted_losses as a template argument.
  constexpr LossCost kCost =
      K == Kind::Rmse || K == Kind::Mae || K == Kind::Mape || K == Kind::Error ? LossCost::Cheap
                                                                               : LossCost::Costly;
  const WeightedSum acc = weighted_losses<kCost>(n, outputs, info, [&](uint64_t i, uint64_t j) {
    // Extra outputs reuse the last label column: 3 outputs with 1 target all read column 0.
    const float y = info.labels[i * targets + std::min(j, targets - 1)];
    return loss<K>(y, predictions[i * outputs + j], param);
  });
  return reduce<K>(acc);
}

using Evaluate = double (*)(std::span<const float>, const MetaInfo&, float);

template <size_t... I>
constexpr std::array<Evaluate, sizeof...(I)> evaluators(std::index_sequence<I...>) {
  return {&evaluate<static_cast<Kind>(I)>...};
}

// Indexed by the kind's code.
constexpr auto kEvaluators = evaluators(std::make_index_sequence<kNumElementwiseKinds>{});

// The Lanczos coefficients c1..c8 for g = 7.
constexpr std::array<double, 8> kLanczos = {
    676.5203681218851,  -1259.1392167224028,  771.3234287776531,    -176.6150291621406,
    12.507343278686905, -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7,
};

}  // namespace

double Elementwise::eval(std::span<const float> predictions, const MetaInfo& info) const {
  // Inputs are checked before dispatch, so no evaluator runs on mismatched predictions.
  check_row_metric_inputs(predictions, info);
  return kEvaluators[static_cast<size_t>(kind_)](predictions, info, param_);
}

std::unique_ptr<Metric> make_elementwise(ElementwiseKind kind, float param, std::string name) {
  return std::make_unique<Elementwise>(kind, param, std::move(name));
}

double log_gamma(double x) {
  constexpr double kPi = 3.141592653589793;
  // Reflection for x < 0.5 gives 1 - x > 0.5, so the recursion stops after one level.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - log_gamma(1.0 - x);
  const double xm = x - 1.0;
  // t is xm + g + 0.5 with g = 7.
  const double t = xm + 7.5;
  double a = 0.9999999999998099;
  for (size_t k = 0; k < kLanczos.size(); ++k) {
    a += kLanczos[k] / (xm + static_cast<double>(k + 1));
  }
  return std::log(a) + ((xm + 0.5) * std::log(t) + 0.9189385332046727 - t);
}

}  // namespace kestrum
