// Validation of the training, booster and dropout records.
#include "kestrum/parameters/training.h"

#include <fmt/format.h>

#include <array>

#include "kestrum/parameters/validate.h"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 3> kBoosterTexts = {"gbtree", "dart", "gblinear"};
static_assert(kBoosterTexts.size() == std::variant_size_v<BoosterKind::Variant>);

// Every thread takes an id from the kernel's process-id space, which 64-bit Linux caps at 2^22
// (PID_MAX_LIMIT), so no process runs more threads than that. A larger count is a mistake, most
// often -1 wrapped around to the u32 maximum, and must not reach the pool, which stops the process
// when the platform refuses its threads.
constexpr uint32_t kMaxThreads = uint32_t{1} << 22;

}  // namespace

Status DartParameters::validate() const {
  KESTRUM_TRY(validate::closed("rate_drop", rate_drop, 0.0f, 1.0f));
  return validate::closed("skip_drop", skip_drop, 0.0f, 1.0f);
}

std::string_view BoosterKind::text() const { return kBoosterTexts[value.index()]; }

const TreeBoosterParameters* BoosterKind::tree_parameters() const {
  if (const auto* gbtree = std::get_if<GbTree>(&value)) return &gbtree->tree;
  if (const auto* dart = std::get_if<Dart>(&value)) return &dart->tree;
  return nullptr;
}

Status BoosterKind::validate() const {
  if (const auto* linear = std::get_if<GbLinear>(&value)) return linear->linear.validate();
  KESTRUM_TRY(tree_parameters()->validate());
  if (const auto* dart = std::get_if<Dart>(&value)) return dart->dart.validate();
  return {};
}

Status BoosterParameters::validate() const {
  KESTRUM_TRY(booster.validate());
  KESTRUM_TRY(learning.validate());
  if (const TreeBoosterParameters* tree = booster.tree_parameters()) {
    KESTRUM_TRY(tree->resolved_updaters(device));
  } else if (!device.is_cpu()) {
    return fail(Error::invalid(
        "device",
        fmt::format("the `gblinear` booster has no GPU implementation; got device `{}`", device)));
  }
  if (nthread > kMaxThreads) {
    return fail(Error::invalid(
        "nthread", fmt::format("must be <= {}, got {}; 0 means the process-wide thread count",
                               kMaxThreads, nthread)));
  }
  return {};
}

Status TrainingParameters::validate() const {
  KESTRUM_TRY(booster_parameters.validate());
  if (num_boost_round == 0) return fail(Error::invalid("num_boost_round", "must be >= 1"));
  if (early_stopping_rounds && *early_stopping_rounds == 0) {
    return fail(Error::invalid("early_stopping_rounds", "must be >= 1 when set"));
  }
  const auto* every = std::get_if<VerboseEval::Every>(&verbose_eval.value);
  if (every && every->period == 0) {
    return fail(
        Error::invalid("verbose_eval",
                       "reporting period must be >= 1; use VerboseEval::Silent to report nothing"));
  }
  return {};
}

}  // namespace kestrum
