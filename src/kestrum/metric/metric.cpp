// The metric factory: one implementation per selector, with the names the training report and
// early stopping read.
#include "kestrum/metric/metric.h"

#include <fmt/format.h>

#include <string>

#include "kestrum/metric/elementwise.h"
#include "kestrum/metric/multiclass.h"
#include "kestrum/metric/rank.h"
#include "kestrum/metric/survival.h"
#include "kestrum/text.h"

namespace kestrum::metric {
namespace {

using M = EvalMetric;
using Owned = std::unique_ptr<Metric>;

// Merges the lambdas below into one visitor, so std::visit calls the one whose parameter matches
// the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// param defaults to 0, which the kinds without a parameter ignore.
Owned elementwise(ElementwiseKind kind, std::string name, float param = 0.0f) {
  return make_elementwise(kind, param, std::move(name));
}

// The default threshold keeps the plain name; exact f32 comparison on purpose.
std::string error_name(float threshold) {
  // Any threshold other than exactly 0.5f appends num(threshold) after "error@". A threshold that
  // only rounds near 0.5 gets a suffix.
  return threshold == 0.5f ? "error" : fmt::format("error@{}", num(threshold));
}

}  // namespace

Result<std::unique_ptr<Metric>> create_from(const EvalMetric& selector) {
  using K = ElementwiseKind;
  // Each lambda names Result<Owned> as its return type, giving the visitor one common return type
  // as std::visit needs. A selector alternative that no lambda accepts stops compilation.
  return std::visit(
      Overloaded{
          [](M::Rmse) -> Result<Owned> { return elementwise(K::Rmse, "rmse"); },
          [](M::Rmsle) -> Result<Owned> { return elementwise(K::Rmsle, "rmsle"); },
          [](M::Mae) -> Result<Owned> { return elementwise(K::Mae, "mae"); },
          [](M::Mape) -> Result<Owned> { return elementwise(K::Mape, "mape"); },
          // The slope is fixed whatever the objective's own huber_slope.
          [](M::Mphe) -> Result<Owned> { return elementwise(K::Mphe, "mphe", 1.0f); },
          [](M::LogLoss) -> Result<Owned> { return elementwise(K::LogLoss, "logloss"); },
          [](M::ErrorRate) -> Result<Owned> { return elementwise(K::Error, "error", 0.5f); },
          [](const M::ErrorAt& m) -> Result<Owned> {
            // An ErrorAt with threshold 0.5 gets the plain name "error", the same as ErrorRate.
            return elementwise(K::Error, error_name(m.threshold), m.threshold);
          },
          [](M::MultiError) -> Result<Owned> { return make_multi_class(false); },
          [](M::MultiLogLoss) -> Result<Owned> { return make_multi_class(true); },
          [](M::Auc) -> Result<Owned> { return make_auc(false); },
          [](M::AucPr) -> Result<Owned> { return make_auc(true); },
          [](const M::Pre& m) -> Result<Owned> {
            // Pre passes false for the minus flag, while Ndcg and Map pass the selector's own
            // flag.
            return make_rank_score(RankScoreKind::Pre, "pre", m.cut, false);
          },
          [](const M::Ndcg& m) -> Result<Owned> {
            return make_rank_score(RankScoreKind::Ndcg, "ndcg", m.cut, m.minus);
          },
          [](const M::Map& m) -> Result<Owned> {
            return make_rank_score(RankScoreKind::Map, "map", m.cut, m.minus);
          },
          [](M::PoissonNLogLik) -> Result<Owned> {
            return elementwise(K::PoissonNLogLik, "poisson-nloglik");
          },
          [](M::GammaNLogLik) -> Result<Owned> {
            return elementwise(K::GammaNLogLik, "gamma-nloglik");
          },
          [](M::CoxNLogLik) -> Result<Owned> { return make_cox_nloglik(); },
          [](M::GammaDeviance) -> Result<Owned> {
            return elementwise(K::GammaDeviance, "gamma-deviance");
          },
          [](const M::TweedieNLogLik& m) -> Result<Owned> {
            // The name carries the variance power, and the same rho is passed as the loss
            // parameter.
            return elementwise(K::TweedieNLogLik, fmt::format("tweedie-nloglik@{}", num(m.rho)),
                               m.rho);
          },
          [](M::AftNLogLik) -> Result<Owned> {
            // The scale 1.0 and the normal distribution are fixed here; nothing is read from the
            // selector.
            return make_aft_nloglik(1.0f, AftDistribution::Normal);
          },
          [](M::IntervalRegressionAccuracy) -> Result<Owned> {
            // Takes no settings from the selector.
            return make_interval_regression_accuracy();
          },
          [](M::Quantile) -> Result<Owned> { return make_pinball_loss({}, false); },
          [](M::Expectile) -> Result<Owned> { return make_pinball_loss({}, true); },
          [](const M::Ams& m) -> Result<Owned> { return make_ams(m.ratio); },
          [](const M::Custom& m) -> Result<Owned> {
            // Custom is the only alternative that returns an error instead of a metric, reported
            // against the eval_metric parameter.
            return fail(Error::invalid(
                "eval_metric",
                fmt::format("`{}` is a plugin metric with no implementation in this crate",
                            m.name)));
          },
      },
      selector.value);
}

}  // namespace kestrum::metric
