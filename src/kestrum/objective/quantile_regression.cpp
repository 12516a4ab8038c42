// Quantile and expectile objectives. Both are row-wise: every output of row r is compared with
// label column 0, and the output vector is zero-filled before the rows are written.
#include "kestrum/objective/quantile_regression.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/metric/pinball.h"
#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"
#include "kestrum/objective/weighted_quantile.h"
#include "kestrum/stats/pinball.h"
#include "kestrum/stats/rank_order.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Only an empty list is refused; each alpha value is kept exactly as given, and the error carries
// the parameter name the factory passes in.
Status check_alphas(std::string_view name, std::span<const float> alphas) {
  if (alphas.empty()) return fail(Error::invalid(name, "at least one value is required"));
  return {};
}

class QuantileRegression final : public Objective {
 public:
  explicit QuantileRegression(std::vector<float> alphas) : alphas_(std::move(alphas)) {}

  std::string_view name() const override { return "reg:quantileerror"; }
  size_t num_output_group(const MetaInfo& /*info*/) const override { return alphas_.size(); }

  // A tanh-smoothed pinball gradient for each row and output. Rows of weight 0, and outputs whose
  // scale is not above 0 (NaN included), keep the zero pair set by the assign below. Rows run in
  // parallel chunks, and each row writes only its own slots of out.
  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    const size_t outputs = alphas_.size();
    check_rowwise_inputs(margins, info, outputs);
    const std::vector<float> scale = smoothing_scale(margins, info, outputs, LabelColumn::First);
    out.assign(margins.size(), GradientPair{});
    const size_t stride = label_stride(info);
    parallel_for_chunks(info.num_row, kGradientRowChunk, [&](size_t, size_t first, size_t last) {
      for (size_t r = first; r < last; ++r) {
        const float w = info.weight(r);
        if (w == 0.0f) continue;
        const float y = info.labels[r * stride];
        const float u = w * 0.5f;
        for (size_t m = 0; m < outputs; ++m) {
          const float o = scale[m];
          if (!(o > 0.0f)) continue;
          // rho measures the residual in units of 4% of the output's scale, so the smoothing band
          // widens as the scale grows.
          const float rho = (margins[r * outputs + m] - y) / (o * 0.04f);
          const float t = std::tanh(rho);
          // g = (tanh(rho) + 1 - 2·alpha)·o·w/2 tends to (1 - alpha)·o·w far above the label and
          // to -alpha·o·w far below it: the pinball slopes times the scale. E.g. alpha 0.9, w 1, o
          // 1 and a margin equal to the label give rho 0 and g = (1 - 1.8)·0.5 = -0.4, pushing the
          // margin up.
          const float g = ((t + 1.0f) - (alphas_[m] + alphas_[m])) * (o * u);
          // A NaN quotient falls to the floor.
          const float slope = rho == 0.0f ? 1.0f : (t / rho > 0.0003f ? t / rho : 0.0003f);
          // The hessian uses tanh(rho)/rho, which is 1 at rho 0 and shrinks as |rho| grows,
          // floored at 0.0003 and then scaled by w/0.08; the example above gets 12.5.
          out[r * outputs + m] = {g, slope * (u / 0.04f)};
        }
      }
    });
  }

  // Sorting each row keeps the quantile outputs from crossing.
  void pred_transform(std::vector<float>& predictions) const override {
    const size_t outputs = alphas_.size();
    // A single output needs no ordering.
    if (outputs < 2) return;
    for (size_t begin = 0; begin < predictions.size(); begin += outputs) {
      const auto first = predictions.begin() + static_cast<ptrdiff_t>(begin);
      // The last row is clipped to the vector's end, so a length that is not a multiple of the
      // output count still sorts its trailing values as one row.
      const auto last = predictions.begin() +
                        static_cast<ptrdiff_t>(std::min(begin + outputs, predictions.size()));
      std::sort(first, last,
                [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    }
  }

  // The starting score of each output is one weighted quantile of the labels for its alpha, in the
  // alphas' order; weights are passed only when the data has them.
  std::vector<float> init_estimation(const MetaInfo& info) override {
    const std::vector<float> weights = label_weights(info);
    std::optional<std::span<const float>> weight_view;
    if (info.weights) weight_view = std::span<const float>(weights);
    std::vector<float> out;
    out.reserve(alphas_.size());
    for (const float alpha : alphas_) {
      out.push_back(weighted_quantile(info.labels, weight_view, alpha));
    }
    return out;
  }

  std::string default_metric() const override { return "quantile"; }

  // The quantile metric is built on this objective's own alphas, so evaluation scores the same
  // levels that are trained; any other metric is made the usual way.
  Result<std::unique_ptr<Metric>> make_metric(const EvalMetric& metric) const override {
    if (std::holds_alternative<EvalMetric::Quantile>(metric.value)) {
      return make_pinball_loss(alphas_, false);
    }
    return metric::create_from(metric);
  }

 private:
  // One weight per label value: with several label columns every value of a row takes the row's
  // weight, so the quantile is taken over all label values alike. Empty without weights.
  static std::vector<float> label_weights(const MetaInfo& info) {
    if (!info.weights) return {};
    const size_t stride = label_stride(info);
    // With stride 2, weights [a, b, c] expand to [a, a, b, b, c, c] for six label values. Fewer
    // weights than rows stops the run through fatal.
    if (info.weights->size() * stride < info.labels.size()) {
      fatal("QuantileRegression: weight vector shorter than the row count");
    }
    std::vector<float> weights(info.labels.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = (*info.weights)[i / stride];
    return weights;
  }

  std::vector<float> alphas_;
};

// Softplus is written as log1p(exp(-|x|)) + max(x, 0), so exp never sees a large positive
// argument, and the 1e-6 keeps every step strictly positive. At x 0 the step is ln 2 + 1e-6 ≈
// 0.693.
float softplus_step(float margin) {
  // A NaN margin counts 0 in the max.
  return (std::log1p(std::exp(-std::fabs(margin))) + (margin > 0.0f ? margin : 0.0f)) + 1e-6f;
}

// One row's margins to its non-decreasing outputs, in place.
void cumulative_outputs(std::span<float> row) {
  // The first value stays as it is and each later one adds a softplus step, so [1, 0, 2] becomes
  // [1, 1.693, 3.820].
  for (size_t l = 1; l < row.size(); ++l) row[l] = row[l - 1] + softplus_step(row[l]);
}

class ExpectileRegression final : public Objective {
 public:
  explicit ExpectileRegression(std::vector<float> alphas) : alphas_(std::move(alphas)) {}

  std::string_view name() const override { return "reg:expectileerror"; }
  size_t num_output_group(const MetaInfo& /*info*/) const override { return alphas_.size(); }

  // Unlike the quantile gradient, this one runs rows serially and does not skip zero-weight rows.
  // Each output's gradient is taken with respect to its raw margin, through the cumulative outputs
  // that pred_transform builds.
  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t /*iteration*/,
                    std::vector<GradientPair>& out) override {
    const size_t outputs = alphas_.size();
    check_rowwise_inputs(margins, info, outputs);
    out.assign(margins.size(), GradientPair{});
    const size_t stride = label_stride(info);
    std::vector<float> cumulative(outputs);
    for (size_t r = 0; r < info.num_row; ++r) {
      const float y = info.labels[r * stride];
      const float w = info.weight(r);
      const std::span<const float> row = margins.subspan(r * outputs, outputs);
      const std::span<GradientPair> pairs = std::span(out).subspan(r * outputs, outputs);
      // A single output gets the plain weighted expectile gradient on the margin itself, with u
      // depending on alpha and the residual d.
      if (outputs == 1) {
        const float d = row[0] - y;
        const float u = expectile_weight(alphas_[0], d);
        pairs[0] = {(d * u) * w, u * w};
        continue;
      }
      // cumulative is one buffer reused for every row.
      std::copy(row.begin(), row.end(), cumulative.begin());
      cumulative_outputs(cumulative);
      // Margin k feeds every cumulative output l >= k, so its gradient sums the residual terms of
      // all those outputs, which is O(outputs²) work per row.
      for (size_t k = 0; k < outputs; ++k) {
        GradientPair sum;
        for (size_t l = k; l < outputs; ++l) {
          const float d = cumulative[l] - y;
          const float u = expectile_weight(alphas_[l], d);
          sum.grad += u * d * w;
          sum.hess += u * w;
        }
        // Output 0 shifts every cumulative value one for one. Later margins enter through a
        // softplus whose derivative is the logistic sigma, so their gradient is scaled by sigma
        // and their hessian by sigma², leaving out the softplus's own curvature. E.g. a margin of
        // 0 gives sigma 0.5, which halves the gradient and quarters the hessian.
        if (k == 0) {
          pairs[k] = sum;
        } else {
          const float sigma = 1.0f / (std::exp(-row[k]) + 1.0f);
          pairs[k] = {sum.grad * sigma, sum.hess * sigma * sigma};
        }
      }
    }
  }

  void pred_transform(std::vector<float>& predictions) const override {
    const size_t outputs = alphas_.size();
    if (outputs < 2) return;
    const std::span<float> all(predictions);
    for (size_t begin = 0; begin < all.size(); begin += outputs) {
      // Margins become the same non-decreasing cumulative values the gradient was taken through;
      // the min clips a trailing partial row.
      cumulative_outputs(all.subspan(begin, std::min(outputs, all.size() - begin)));
    }
  }

  // Inverts the cumulative steps from the last value down, so that v[i - 1] is still a
  // prediction when v[i] is converted.
  Status prob_to_margin(std::span<float> base_scores) const override {
    for (size_t i = base_scores.size(); i-- > 1;) {
      // Each gap minus the 1e-6 of softplus_step is one softplus step, and log(exp(x) - 1) inverts
      // it. Above 20 the -1 is lost at f32 precision, so x is kept as it is, which also keeps exp
      // from overflowing. E.g. values [1, 1.693147] give x ≈ ln 2, e ≈ 1 and a margin ≈ 0. Gaps
      // not above 1e-6 give e <= 0, which is clamped so the margin is about -87.3. v[0] is never
      // changed.
      const float x = (base_scores[i] - base_scores[i - 1]) + -1e-6f;
      if (x > 20.0f) {
        base_scores[i] = x;
      } else {
        const float e = std::exp(x) - 1.0f;
        // The smallest positive normal f32; a NaN takes it too.
        base_scores[i] = std::log(e > 1.1754944e-38f ? e : 1.1754944e-38f);
      }
    }
    return {};
  }

  std::vector<float> init_estimation(const MetaInfo& info) override {
    // Every output starts at the fitted intercept and then takes one Newton step for its alpha.
    // grad/hess is the u-weighted mean residual, so with equal u the output lands on the weighted
    // label mean. With no rows, every output stays at the intercept.
    const float base = fit_intercept_glm_like(info, 1)[0];
    std::vector<float> out(alphas_.size(), base);
    if (info.num_row == 0) return out;
    const size_t stride = label_stride(info);
    for (size_t j = 0; j < alphas_.size(); ++j) {
      double grad = 0.0;
      double hess = 0.0;
      for (size_t r = 0; r < info.num_row; ++r) {
        const float d = base - info.labels[r * stride];
        const float u = expectile_weight(alphas_[j], d);
        if (info.weights) {
          const float w = (*info.weights)[r];
          grad += static_cast<double>(w * (u * d));
          hess += static_cast<double>(w * u);
        } else {
          grad += static_cast<double>(u * d);
          hess += static_cast<double>(u);
        }
      }
      // A hessian below 1e-6, as when every weight is 0, leaves that output at the intercept.
      if (hess >= 1e-6) out[j] -= static_cast<float>(grad / hess);
    }
    // A running max makes the starting outputs non-decreasing, as cumulative outputs must be: [2,
    // 1.5, 3] becomes [2, 2, 3]. A NaN at k takes the previous value.
    for (size_t k = 1; k < out.size(); ++k) out[k] = nan_ignoring_max(out[k], out[k - 1]);
    return out;
  }

  std::string default_metric() const override { return "expectile"; }

  // The expectile metric likewise takes these alphas, with the flag set to true.
  Result<std::unique_ptr<Metric>> make_metric(const EvalMetric& metric) const override {
    if (std::holds_alternative<EvalMetric::Expectile>(metric.value)) {
      return make_pinball_loss(alphas_, true);
    }
    return metric::create_from(metric);
  }

 private:
  // The result is NaN only when both arguments are NaN.
  static float nan_ignoring_max(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
  }

  std::vector<float> alphas_;
};

}  // namespace

// The list is checked before construction; an empty list returns the error and builds nothing.
Result<std::unique_ptr<Objective>> make_quantile_regression(std::vector<float> alphas) {
  KESTRUM_TRY(check_alphas("quantile_alpha", alphas));
  return std::make_unique<QuantileRegression>(std::move(alphas));
}

Result<std::unique_ptr<Objective>> make_expectile_regression(std::vector<float> alphas) {
  KESTRUM_TRY(check_alphas("expectile_alpha", alphas));
  return std::make_unique<ExpectileRegression>(std::move(alphas));
}

}  // namespace kestrum
