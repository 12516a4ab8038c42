// The learner's first-iteration preparation, the per-iteration step and the evaluations.
#include "kestrum/learner.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrum/gbm/gbtree.h"
#include "kestrum/linear/gblinear.h"
#include "kestrum/metric/metric.h"
#include "kestrum/objective/objective.h"
#include "kestrum/threading.h"
#include "kestrum/tree/param.h"

namespace kestrum {

Learner::Learner(Context ctx, std::unique_ptr<Objective> objective,
                 std::vector<std::unique_ptr<Metric>> metrics, Booster booster,
                 std::optional<float> base_score)
    : booster(std::move(booster)),
      metrics(std::move(metrics)),
      ctx(std::move(ctx)),
      objective(std::move(objective)) {
  // A single given score is kept as a one-element vector; initial_base_score spreads it over the
  // groups.
  if (base_score) given_base_score = std::vector<float>{*base_score};
}

Learner::Learner(Learner&&) noexcept = default;
Learner& Learner::operator=(Learner&&) noexcept = default;
Learner::~Learner() = default;

Learner Learner::create(Context ctx, std::unique_ptr<Objective> objective,
                        std::vector<std::unique_ptr<Metric>> metrics, uint64_t num_feature,
                        TrainParam param, std::optional<float> base_score) {
  return Learner(std::move(ctx), std::move(objective), std::move(metrics),
                 Booster(GBTree(std::move(param), num_feature)), base_score);
}

Learner Learner::with_booster(Context ctx, std::unique_ptr<Objective> objective,
                              std::vector<std::unique_ptr<Metric>> metrics, Booster booster,
                              std::optional<float> base_score) {
  return Learner(std::move(ctx), std::move(objective), std::move(metrics), std::move(booster),
                 base_score);
}

std::vector<float> Learner::initial_base_score(const MetaInfo& info, size_t groups) const {
  if (given_base_score) {
    // A given vector of the right length is used as it is; otherwise its first value is repeated,
    // so {0.3} with 3 groups gives {0.3, 0.3, 0.3}.
    if (given_base_score->size() == groups) return *given_base_score;
    return std::vector<float>(groups, given_base_score->front());
  }
  if (!estimate_base_score) return std::vector<float>(groups, 0.5f);
  std::vector<float> v = objective->init_estimation(info);
  // A shorter estimate is padded with its last value, or with 0.5 when it is empty, and a longer
  // one is cut to the group count.
  const float pad = v.empty() ? 0.5f : v.back();
  v.resize(groups, pad);
  return v;
}

Status Learner::configure(const DMatrix& train) {
  const MetaInfo& info = train.info;
  // Every later step reads these fields as far as num_row says, so none may be shorter.
  KESTRUM_TRY(info.check(objective->weight_count()));
  KESTRUM_TRY(objective->validate_data(info));
  // At least one group, even when the objective reports none.
  const size_t groups = std::max<size_t>(objective->num_output_group(info), 1);
  booster.set_num_output_group(groups);
  std::vector<float> score = initial_base_score(info, groups);
  // base_score stays on the probability scale while base_margins is its converted copy; both are
  // assigned only after prob_to_margin succeeds, so a failed conversion leaves the old values in
  // place.
  std::vector<float> margins = score;
  KESTRUM_TRY(objective->prob_to_margin(margins));
  base_score = std::move(score);
  base_margins = std::move(margins);
  // The booster is configured before the cache is predicted, so the cache starts from the base
  // margins plus any trees a continued model already holds.
  KESTRUM_TRY(booster.configure(train, objective->has_constant_hessian()));
  train_predictions =
      pool(ctx.threads()).install([&] { return booster.predict_margin(train, base_margins); });
  // Set only at the end, so a configure that failed is tried again by the next update_one_iter.
  configured = true;
  return {};
}

Status Learner::update_one_iter(uint32_t iteration, const DMatrix& train) {
  if (!configured) KESTRUM_TRY(configure(train));
  // The reseed is keyed on the booster's iteration count rather than on the `iteration` argument.
  if (ctx.reseed_each_iteration) ctx.reseed(booster.iterations());
  // Dropout takes the dropped trees' outputs out of the cache before the gradient is computed, so
  // the gradient sees margins without them; do_boost then adds the new trees to the same cache.
  booster.pre_boost(ctx, train, train_predictions);
  pool(ctx.threads()).install([&] {
    objective->get_gradient(train_predictions, train.info, iteration, gpair_);
  });
  return booster.do_boost(ctx, train, gpair_, train_predictions);
}

EvalRow Learner::eval_preds(std::vector<float> margins, const MetaInfo& info) const {
  return pool(ctx.threads()).install([&] {
    // The transform works on this call's own copy of the margins, so the caller's margins stay
    // untouched.
    objective->eval_transform(margins);
    EvalRow row;
    row.reserve(metrics.size());
    for (const auto& metric : metrics) {
      row.emplace_back(std::string(metric->name()), metric->eval(margins, info));
    }
    return row;
  });
}

EvalRow Learner::eval(const DMatrix& matrix) const {
  auto margins =
      pool(ctx.threads()).install([&] { return booster.predict_margin(matrix, base_margins); });
  return eval_preds(std::move(margins), matrix.info);
}

EvalRow Learner::eval_train(const DMatrix& train) const {
  // Reuses the margins cached during training instead of predicting again; the vector is copied
  // because eval_preds takes it by value.
  return eval_preds(train_predictions, train.info);
}

Status Learner::continue_from(const Learner& earlier) {
  const GBTree* mine = booster.tree();
  const GBTree* theirs = earlier.booster.tree();
  // The kinds differ when exactly one of the two boosters is a tree booster.
  if ((mine == nullptr) != (theirs == nullptr)) {
    return fail(
        Error::invalid("booster", fmt::format("cannot continue a `{}` fit from a `{}` model",
                                              booster.kind_text(), earlier.booster.kind_text())));
  }
  if (mine == nullptr) {
    booster.linear()->continue_from(*earlier.booster.linear());
    given_base_score = earlier.base_score;
    return {};
  }
  // set_model also advances the edit counter, marking margins summed from the old trees as stale.
  booster.tree()->set_model(theirs->model());
  if (theirs->dart()) {
    return fail(Error::invalid(
        "booster",
        "continuing from a `dart` model is not supported: dropout rescales every existing tree, "
        "so the weights a continued fit would inherit are not the ones it would have produced"));
  }
  // The base score carries over, so the continued fit's margins start from the same base as the
  // earlier model.
  given_base_score = earlier.base_score;
  return {};
}

}  // namespace kestrum
