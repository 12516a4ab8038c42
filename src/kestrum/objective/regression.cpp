// `RegLossObj`: the loss kind is fixed at creation, so the gradient loop is instantiated once
// per kind and chosen once per call.
#include "kestrum/objective/regression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"
#include "kestrum/objective/label_check.h"

namespace kestrum {
namespace {

struct KindTexts {
  std::string_view name;
  std::string_view default_metric;
};

// Indexed by RegLossKind.
constexpr std::array<KindTexts, 4> kKindTexts = {{
    {"reg:squarederror", "rmse"},
    {"reg:squaredlogerror", "rmsle"},
    {"reg:logistic", "rmse"},
    {"binary:logistic", "logloss"},
}};

// For very negative x, exp(-x) overflows to infinity and the result is 0.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

bool is_logistic(RegLossKind kind) {
  return kind == RegLossKind::RegLogistic || kind == RegLossKind::BinaryLogistic;
}

// Gradient and hessian of one margin before weighting.
template <RegLossKind kKind>
GradientPair loss_derivatives(float margin, float label) {
  // The hessian is 1 before weighting, matching has_constant_hessian.
  if constexpr (kKind == RegLossKind::SquaredError) {
    return {margin - label, 1.0f};
  } else if constexpr (kKind == RegLossKind::SquaredLogError) {
    // Comparisons written so that a NaN falls to the floor.
    const float q = margin > -0.999999f ? margin : -0.999999f;
    // At margin = label = 0 this gives g = 0 and h = 1.
    const float g = (std::log1p(q) - std::log1p(label)) / (q + 1.0f);
    const float h = ((std::log1p(label) - std::log1p(q)) + 1.0f) / ((q + 1.0f) * (q + 1.0f));
    // h drops below zero once log1p(q) exceeds log1p(label) + 1; with label 0 and margin e - 1, h
    // is 0 and is floored to 1e-6.
    return {g, h > 1e-6f ? h : 1e-6f};
  } else {
    // At margin 0, p = 0.5, so the gradient is 0.5 - label and the hessian 0.25.
    const float p = sigmoid(margin);
    const float h = (1.0f - p) * p;
    return {p - label, h > 1e-16f ? h : 1e-16f};
  }
}

template <RegLossKind kKind>
void reg_loss_gradient(std::span<const float> margins, const MetaInfo& info, float scale_pos_weight,
                       std::span<GradientPair> out) {
  const float* labels = info.labels.data();
  for_each_elementwise(margins.size(), info, [&](size_t i, float w) {
    const float y = labels[i];
    const GradientPair d = loss_derivatives<kKind>(margins[i], y);
    // Only an exact 1.0 takes scale_pos_weight; a soft label such as 0.9 keeps w.
    const float weight = y == 1.0f ? scale_pos_weight * w : w;
    out[i] = {d.grad * weight, d.hess * weight};
  });
}

class RegLossObj final : public Objective {
 public:
  RegLossObj(float scale_pos_weight, RegLossKind kind)
      : scale_pos_weight_(scale_pos_weight), kind_(kind) {}

  std::string_view name() const override { return texts().name; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    check_elementwise_inputs(margins, info);
    size_gradients(out, margins.size(), margins.size());
    switch (kind_) {
      case RegLossKind::SquaredError:
        return reg_loss_gradient<RegLossKind::SquaredError>(margins, info, scale_pos_weight_, out);
      case RegLossKind::SquaredLogError:
        return reg_loss_gradient<RegLossKind::SquaredLogError>(margins, info, scale_pos_weight_,
                                                               out);
      case RegLossKind::RegLogistic:
      // Both logistic kinds share one instantiation.
      case RegLossKind::BinaryLogistic:
        return reg_loss_gradient<RegLossKind::BinaryLogistic>(margins, info, scale_pos_weight_,
                                                              out);
    }
  }

  void pred_transform(std::vector<float>& predictions) const override {
    // Only the logistic kinds map margins to probabilities.
    if (!is_logistic(kind_)) return;
    transform_each(predictions, [](float x) { return sigmoid(x); });
  }

  Status prob_to_margin(std::span<float> base_scores) const override {
    if (!is_logistic(kind_)) return {};
    for (float& x : base_scores) {
      // The negated test also rejects NaN; entries before a rejected one are already converted in
      // place.
      if (!(x >= 0.0f && x <= 1.0f)) {
        return fail(
            Error::invalid("base_score", "base_score must be in (0,1) for the logistic loss"));
      }
      // The ends 0 and 1 pass the check and are clamped, so 0 becomes log(1e-6 / (1 - 1e-6)),
      // about -13.8.
      const float c = std::min(0.999999f, std::max(1e-6f, x));
      x = std::log(c / (1.0f - c));
    }
    return {};
  }

  std::vector<float> init_estimation(const MetaInfo& info) override {
    // A NaN scale_pos_weight also takes the plain mean.
    if (!(std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f)) {
      // Within 1e-6 of 1, scale_pos_weight is treated as 1 and the glm-like fit over the label
      // columns is used.
      return fit_intercept_glm_like(info, label_stride(info));
    }
    // The Newton fit is handed this objective, whose gradients carry scale_pos_weight;
    // pred_transform then turns its result into a probability for the logistic kinds.
    std::vector<float> base = fit_intercept_newton(*this, info);
    pred_transform(base);
    return base;
  }

  // Only squared error has an unweighted hessian of exactly 1.
  bool has_constant_hessian() const override { return kind_ == RegLossKind::SquaredError; }

  std::string default_metric() const override { return std::string(texts().default_metric); }

  Status validate_data(const MetaInfo& info) const override {
    switch (kind_) {
      // Squared error accepts every label, NaN included.
      case RegLossKind::SquaredError:
        return {};
      case RegLossKind::SquaredLogError:
        return check_labels(name(), info.labels,
                            "label must be greater than -1 so that log(label + 1) is valid",
                            [](float y) { return y > -1.0f; });
      case RegLossKind::RegLogistic:
      case RegLossKind::BinaryLogistic:
        return check_labels(name(), info.labels, "label must be in [0, 1] for logistic regression",
                            [](float y) { return y >= 0.0f && y <= 1.0f; });
    }
    // Reached only for a value outside the four kinds.
    fatal("RegLossObj: unknown loss kind");
  }

 private:
  // kKindTexts follows the enum's order, so the kind casts straight to its index.
  const KindTexts& texts() const { return kKindTexts[static_cast<size_t>(kind_)]; }

  float scale_pos_weight_;
  RegLossKind kind_;
};

}  // namespace

std::unique_ptr<Objective> make_reg_loss(RegLossKind kind, float scale_pos_weight) {
  return std::make_unique<RegLossObj>(scale_pos_weight, kind);
}

}  // namespace kestrum
