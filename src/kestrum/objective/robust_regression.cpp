// Pseudo-Huber and absolute-error objectives. Predictions are their margins; both estimate the
// base score with one Newton step of their own gradients.
#include "kestrum/objective/robust_regression.h"

#include <cmath>
#include <string>
#include <string_view>

#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"

namespace kestrum {
namespace {

// Keeps only the slope; every call works elementwise on margin minus label.
class PseudoHuber final : public Objective {
 public:
  explicit PseudoHuber(float huber_slope) : huber_slope_(huber_slope) {}

  std::string_view name() const override { return "reg:pseudohubererror"; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    check_elementwise_inputs(margins, info);
    size_gradients(out, margins.size(), margins.size());
    const float s2 = huber_slope_ * huber_slope_;
    const float* labels = info.labels.data();
    for_each_elementwise(margins.size(), info, [&](size_t i, float w) {
      const float z = margins[i] - labels[i];
      // With slope 1 and z = √3, f = 2, g ≈ 0.866 and h = 1 / (4 × 2) = 0.125; at z = 0, g = 0 and
      // h = 1.
      const float f = std::sqrt((z * z) / s2 + 1.0f);
      // For large |z| the gradient tends to ±slope and the hessian towards 0.
      const float g = z / f;
      const float h = s2 / ((z * z + s2) * f);
      out[i] = {g * w, h * w};
    });
  }

  void pred_transform(std::vector<float>& /*predictions*/) const override {}

  std::vector<float> init_estimation(const MetaInfo& info) override {
    return fit_intercept_newton(*this, info);
  }

  std::string default_metric() const override { return "mphe"; }

 private:
  float huber_slope_;
};

// Smoothed absolute error: gradient d·c and hessian c with c = scale / hypot(scale, d), per output
// column.
class MeanAbsoluteError final : public Objective {
 public:
  std::string_view name() const override { return "reg:absoluteerror"; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    const size_t outputs = label_stride(info);
    check_rowwise_inputs(margins, info, outputs);
    // One smoothing scale per output column, indexed by j below.
    const std::vector<float> scale =
        smoothing_scale(margins, info, outputs, LabelColumn::PerOutput);
    out.assign(margins.size(), GradientPair{});
    const float* weights = info.weights ? info.weights->data() : nullptr;
    for (size_t r = 0; r < info.num_row; ++r) {
      for (size_t j = 0; j < outputs; ++j) {
        const size_t f = r * outputs + j;
        const float d = margins[f] - info.labels[f];
        const float q = std::hypot(scale[j], d);
        // Scale 4 and d = 3 give q = 5, c = 0.8, gradient 2.4 and hessian 0.8; q is 0 only when
        // scale and d are both 0, and c is 1 then.
        const float c = q > 0.0f ? scale[j] / q : 1.0f;
        if (weights == nullptr) {
          out[f] = {d * c, c};
        } else {
          // The row weight applies to every output of the row.
          const float w = weights[r];
          out[f] = {(d * w) * c, w * c};
        }
      }
    }
  }

  void pred_transform(std::vector<float>& /*predictions*/) const override {}

  std::vector<float> init_estimation(const MetaInfo& info) override {
    // The glm-like intercept over the label columns is passed as the Newton fit's third argument.
    return fit_intercept_newton(*this, info, fit_intercept_glm_like(info, label_stride(info)));
  }

  std::string default_metric() const override { return "mae"; }
};

}  // namespace

std::unique_ptr<Objective> make_pseudo_huber(float huber_slope) {
  return std::make_unique<PseudoHuber>(huber_slope);
}

std::unique_ptr<Objective> make_mean_absolute_error() {
  return std::make_unique<MeanAbsoluteError>();
}

}  // namespace kestrum
