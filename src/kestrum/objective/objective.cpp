// The objective interface's default operations and the factory from the 21 selectors to their
// implementations.
#include "kestrum/objective/objective.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrum/objective/classification.h"
#include "kestrum/objective/count_regression.h"
#include "kestrum/objective/quantile_regression.h"
#include "kestrum/objective/ranking.h"
#include "kestrum/objective/regression.h"
#include "kestrum/objective/robust_regression.h"
#include "kestrum/objective/survival.h"

namespace kestrum {

size_t Objective::num_output_group(const MetaInfo& info) const {
  // The same stride as label_stride, so num_target 0 still gives one output.
  return static_cast<size_t>(std::max<uint64_t>(info.num_target, 1));
}

void Objective::eval_transform(std::vector<float>& predictions) const {
  // Metrics see the same values as predictions unless a subclass overrides this.
  pred_transform(predictions);
}

// By default base scores are left as they are, and the call always succeeds.
Status Objective::prob_to_margin(std::span<float> /*base_scores*/) const { return {}; }

// By default the hessian is reported as varying with the margins.
bool Objective::has_constant_hessian() const { return false; }

Result<std::unique_ptr<Metric>> Objective::make_metric(const EvalMetric& metric) const {
  // By default no parameters of the objective's own are passed.
  return metric::create_from(metric);
}

// By default any labels are accepted.
Status Objective::validate_data(const MetaInfo& /*info*/) const { return {}; }

WeightCount Objective::weight_count() const { return WeightCount::PerRow; }

namespace objective {
namespace {

using Selector = learning::Objective;

// Builds the implementation for one alternative; the ones that cannot fail are wrapped.
struct Factory {
  // Read only by the regression-loss alternatives and by LogitRaw; every other alternative ignores
  // it.
  float scale_pos_weight;

  Result<std::unique_ptr<Objective>> operator()(const Selector::SquaredError&) const {
    return make_reg_loss(RegLossKind::SquaredError, scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Linear&) const {
    // Linear builds the same objective as SquaredError.
    return make_reg_loss(RegLossKind::SquaredError, scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::SquaredLogError&) const {
    return make_reg_loss(RegLossKind::SquaredLogError, scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::RegLogistic&) const {
    return make_reg_loss(RegLossKind::RegLogistic, scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::BinaryLogistic&) const {
    return make_reg_loss(RegLossKind::BinaryLogistic, scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::PseudoHuberError& s) const {
    return make_pseudo_huber(s.huber_slope);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::AbsoluteError&) const {
    return make_mean_absolute_error();
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::QuantileError& s) const {
    // The quantile and expectile objectives take their alpha setting straight from the selector
    // alternative.
    return make_quantile_regression(s.quantile_alpha);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::ExpectileError& s) const {
    return make_expectile_regression(s.expectile_alpha);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Gamma&) const {
    return make_gamma_regression();
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Tweedie& s) const {
    return make_tweedie_regression(s.tweedie_variance_power);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Poisson& s) const {
    return make_poisson_regression(s.max_delta_step);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Cox&) const {
    return make_cox_regression();
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Aft& s) const {
    return make_aft_survival(s.aft_loss_distribution_scale, s.aft_loss_distribution);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::LogitRaw&) const {
    // LogitRaw passes scale_pos_weight on, while Hinge below takes no parameter.
    return make_logit_raw(scale_pos_weight);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Hinge&) const {
    return make_binary_hinge();
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Softmax& s) const {
    // Softmax and Softprob share one builder; the flag selects class-index predictions (false) or
    // probabilities (true).
    return make_softmax_multiclass(s.num_class, false);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::Softprob& s) const {
    return make_softmax_multiclass(s.num_class, true);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::RankPairwise& s) const {
    // The three ranking alternatives share the ranking settings and differ only in the
    // LambdaRankKind they pass.
    return make_lambda_rank(s.ranking, LambdaRankKind::Pairwise);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::RankNdcg& s) const {
    return make_lambda_rank(s.ranking, LambdaRankKind::Ndcg);
  }
  Result<std::unique_ptr<Objective>> operator()(const Selector::RankMap& s) const {
    return make_lambda_rank(s.ranking, LambdaRankKind::Map);
  }
};

}  // namespace

Result<std::unique_ptr<Objective>> create(const learning::Objective& selector,
                                          float scale_pos_weight) {
  // std::visit calls the Factory overload for the variant's active alternative; an alternative
  // without an overload would not compile, and each call returns a new object.
  return std::visit(Factory{scale_pos_weight}, selector.value);
}

}  // namespace objective
}  // namespace kestrum
