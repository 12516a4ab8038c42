// Validation of the learning-task record.
#include "kestrum/parameters/learning_task.h"

#include <fmt/format.h>

#include "kestrum/parameters/validate.h"

namespace kestrum {
namespace {

// num_class of the multi-class objectives, nullopt for every other objective.
std::optional<uint32_t> num_class(const learning::Objective& objective) {
  // The active alternative is looked up by type, so exactly one of these two branches can match.
  if (const auto* o = std::get_if<learning::Objective::Softmax>(&objective.value)) {
    return o->num_class;
  }
  if (const auto* o = std::get_if<learning::Objective::Softprob>(&objective.value)) {
    return o->num_class;
  }
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order and the first failure is returned, so a record with several
// faults reports only the earliest one.
Status LearningTaskParameters::validate() const {
  KESTRUM_TRY(objective.validate());
  for (const EvalMetric& metric : eval_metric) KESTRUM_TRY(metric.validate());
  // base_score is checked only when it is set; NaN and infinities are refused.
  if (base_score) KESTRUM_TRY(validate::finite("base_score", *base_score));
  if (num_target) KESTRUM_TRY(validate::ge("num_target", *num_target, uint32_t{1}));
  // The float overload of ge tests finiteness first, so NaN is refused here too; 0 is accepted.
  KESTRUM_TRY(validate::ge("scale_pos_weight", scale_pos_weight, 0.0f));
  const auto classes = num_class(objective);
  // The combination is refused only when both counts are at least 2; for example num_class=3 with
  // num_target=2 fails, while num_class=3 with num_target=1 passes. A non-multi-class objective
  // never fails here.
  if (classes && *classes >= 2 && num_target && *num_target >= 2) {
    return fail(Error::invalid(
        "num_target",
        fmt::format("multi-target multi-class is not supported: num_class={}, num_target={}",
                    *classes, *num_target)));
  }
  return {};
}

}  // namespace kestrum
