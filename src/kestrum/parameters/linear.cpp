// Validation of the linear booster record.
#include "kestrum/parameters/linear.h"

#include <fmt/format.h>

#include "kestrum/parameters/validate.h"

namespace kestrum {
namespace {

// Each entry pairs a configuration key with a pointer to a float member, so one loop can check
// every listed field.
struct FloatField {
  std::string_view key;
  float LinearBoosterParameters::*field;
};

constexpr FloatField kNonNegative[] = {
    {"eta", &LinearBoosterParameters::eta},
    {"lambda", &LinearBoosterParameters::lambda},
    {"alpha", &LinearBoosterParameters::alpha},
    {"tolerance", &LinearBoosterParameters::tolerance},
};

bool shotgun_supports(FeatureSelector selector) {
  return selector == FeatureSelector::Cyclic || selector == FeatureSelector::Shuffle;
}

}  // namespace

Status LinearBoosterParameters::validate() const {
  // `this->*field` reads the member the table entry names; each rate must be finite and >= 0, and
  // the fields are checked in table order.
  for (const auto& [key, field] : kNonNegative) KESTRUM_TRY(validate::ge(key, this->*field, 0.0f));
  // This is checked only when set, and 0 is refused.
  if (max_row_perbatch) {
    KESTRUM_TRY(validate::ge("max_row_perbatch", *max_row_perbatch, uint64_t{1}));
  }
  // Only the shotgun updater restricts the selector, so coord_descent accepts all five. For
  // example, shotgun with greedy fails, and the error names feature_selector rather than updater.
  if (updater == LinearUpdater::Shotgun && !shotgun_supports(feature_selector)) {
    return fail(Error::invalid(
        "feature_selector",
        fmt::format("the `shotgun` updater supports only `cyclic` and `shuffle`, got `{}`; use "
                    "updater `coord_descent`",
                    feature_selector)));
  }
  return {};
}

}  // namespace kestrum
