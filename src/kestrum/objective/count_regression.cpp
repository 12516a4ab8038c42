// The three log-link objectives share everything but their loss, label check and metric: one
// class template over a small loss record keeps the gradient loop free of virtual calls.
#include "kestrum/objective/count_regression.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <string_view>

#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"
#include "kestrum/objective/label_check.h"
#include "kestrum/text.h"

namespace kestrum {
namespace {

// Gamma loss on a log-mean margin: with q = y·exp(-p) the gradient is 1 - q and the hessian q, so
// p = 0 and y = 2 give q = 2, gradient -1 and hessian 2.
struct GammaLoss {
  static constexpr std::string_view kName = "reg:gamma";
  static constexpr std::string_view kLabelMessage = "label must be positive for gamma regression";
  static bool valid_label(float y) { return y > 0.0f; }
  GradientPair operator()(float p, float y) const {
    const float q = y / std::exp(p);
    return {1.0f - q, q};
  }
  std::string metric() const { return "gamma-deviance"; }
};

// Poisson loss: the gradient is exp(p) - y, while the hessian uses exp(p + max_delta_step), so a
// positive step enlarges it and shrinks the Newton step -g/h. For p = 0, y = 3 and step 0.7:
// gradient -2, hessian about 2.01.
struct PoissonLoss {
  static constexpr std::string_view kName = "count:poisson";
  static constexpr std::string_view kLabelMessage =
      "label must be non-negative for Poisson regression";
  static bool valid_label(float y) { return y >= 0.0f; }
  GradientPair operator()(float p, float y) const {
    return {std::exp(p) - y, std::exp(p + max_delta_step)};
  }
  std::string metric() const { return "poisson-nloglik"; }

  float max_delta_step;
};

// Tweedie loss with variance power rho: a = 1 - rho, b = 2 - rho, gradient exp(b·p) - y·exp(a·p),
// hessian b·exp(b·p) - a·y·exp(a·p). With rho = 1.5, p = 0 and y = 2: a = -0.5, b = 0.5, gradient
// -1, hessian 0.5 + 1 = 1.5.
struct TweedieLoss {
  static constexpr std::string_view kName = "reg:tweedie";
  static constexpr std::string_view kLabelMessage =
      "label must be non-negative for Tweedie regression";
  static bool valid_label(float y) { return y >= 0.0f; }
  GradientPair operator()(float p, float y) const {
    const float a = 1.0f - rho;
    const float b = 2.0f - rho;
    const float e1 = std::exp(a * p);
    const float e2 = std::exp(p * b);
    return {e2 - y * e1, b * e2 - (a * y) * e1};
  }
  std::string metric() const { return fmt::format("tweedie-nloglik@{}", num(rho)); }

  float rho;
};

// Loss supplies kName, kLabelMessage, a static valid_label, the per-element gradient call and the
// metric name; as a template parameter, its call in the gradient loop is bound at compile time.
template <class Loss>
class LogLinkRegression final : public Objective {
 public:
  explicit LogLinkRegression(Loss loss) : loss_(loss) {}

  std::string_view name() const override { return Loss::kName; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    check_elementwise_inputs(margins, info);
    // Every margin receives a pair, so written equals count and nothing is cleared.
    size_gradients(out, margins.size(), margins.size());
    const float* labels = info.labels.data();
    for_each_elementwise(margins.size(), info, [&](size_t i, float w) {
      const GradientPair d = loss_(margins[i], labels[i]);
      // Both parts are scaled by the weight of row i / T that for_each_elementwise passes in.
      out[i] = {d.grad * w, d.hess * w};
    });
  }

  void pred_transform(std::vector<float>& predictions) const override {
    transform_each(predictions, [](float x) { return std::exp(x); });
  }

  // A NaN is not rejected and stays NaN.
  Status prob_to_margin(std::span<float> base_scores) const override {
    // Converts in place in index order; at the first value <= 0 it returns the error, with the
    // earlier entries already replaced by their logarithms.
    for (float& x : base_scores) {
      if (x <= 0.0f) {
        return fail(Error::invalid(
            "base_score",
            fmt::format("`base_score` must be greater than 0 for `{}`, got {}", name(), num(x))));
      }
      x = std::log(x);
    }
    return {};
  }

  std::vector<float> init_estimation(const MetaInfo& info) override {
    // The weighted label mean per label column, which is a mean on the prediction scale rather
    // than a margin.
    return fit_intercept_glm_like(info, label_stride(info));
  }

  std::string default_metric() const override { return loss_.metric(); }

  Status validate_data(const MetaInfo& info) const override {
    return check_labels(name(), info.labels, Loss::kLabelMessage, Loss::valid_label);
  }

 private:
  Loss loss_;
};

}  // namespace

std::unique_ptr<Objective> make_gamma_regression() {
  return std::make_unique<LogLinkRegression<GammaLoss>>(GammaLoss{});
}

std::unique_ptr<Objective> make_poisson_regression(float max_delta_step) {
  return std::make_unique<LogLinkRegression<PoissonLoss>>(PoissonLoss{max_delta_step});
}

std::unique_ptr<Objective> make_tweedie_regression(float tweedie_variance_power) {
  return std::make_unique<LogLinkRegression<TweedieLoss>>(TweedieLoss{tweedie_variance_power});
}

}  // namespace kestrum
