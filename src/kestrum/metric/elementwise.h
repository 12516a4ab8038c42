// `Elementwise`: the regression and binary-classification metrics that score every (row, output)
// prediction on its own and reduce the losses to one weighted mean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/metric/metric.h"
#include "kestrum/metric/pinball.h"

namespace kestrum {

// The eleven losses, in code order.
enum class ElementwiseKind : uint32_t {
  Rmse,
  Rmsle,
  Mae,
  Mape,
  Mphe,
  LogLoss,
  Error,
  PoissonNLogLik,
  GammaNLogLik,
  GammaDeviance,
  TweedieNLogLik,
};
inline constexpr size_t kNumElementwiseKinds = 11;

class Elementwise final : public Metric {
 public:
  // `param` is the slope of mphe, the threshold of error and the variance power of
  // tweedie-nloglik; the other kinds ignore it.
  Elementwise(ElementwiseKind kind, float param, std::string name)
      : name_(std::move(name)), kind_(kind), param_(param) {}

  std::string_view name() const override { return name_; }
  // Output j of a row is paired with label column min(j, max(num_target, 1) - 1); 0.0 for a
  // matrix without rows.
  double eval(std::span<const float> predictions, const MetaInfo& info) const override;

 private:
  std::string name_;
  ElementwiseKind kind_;
  float param_;
};

std::unique_ptr<Metric> make_elementwise(ElementwiseKind kind, float param, std::string name);

// ln(Gamma(x)) by the Lanczos approximation (g = 7, nine coefficients), with the reflection
// formula below 0.5.
double log_gamma(double x);

}  // namespace kestrum
