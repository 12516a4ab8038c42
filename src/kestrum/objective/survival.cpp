// CoxRegression and AftSurvival. Both have one output per row and read label, bound and weight
// entry i for row i. The gradients are computed in f64 and stored as f32.
#include "kestrum/objective/survival.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <variant>

#include "kestrum/metric/survival.h"
#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"
#include "kestrum/stats/aft_distribution.h"
#include "kestrum/stats/survival_labels.h"
#include "kestrum/text.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Labels (or bounds) and weights must hold `count` entries: one per margin for gradients, one
// per row for the base score.
void check_survival_entries(const MetaInfo& info, std::span<const float> lower,
                            std::span<const float> upper, size_t count) {
  if (lower.size() < count || upper.size() < count) {
    fatal("objective: label or bound vector shorter than the rows read");
  }
  if (info.weights && info.weights->size() < count) {
    fatal("objective: weight vector shorter than the rows read");
  }
}

// Margins must cover num_row values; labels (or bounds) and weights every margin.
void check_survival_inputs(std::span<const float> margins, const MetaInfo& info,
                           std::span<const float> lower, std::span<const float> upper) {
  if (margins.size() < info.num_row) fatal("objective: margin vector shorter than num_row");
  check_survival_entries(info, lower, upper, margins.size());
}

void exp_in_place(std::vector<float>& values) {
  transform_each(values, [](float x) { return std::exp(x); });
}

// Base scores are times; their logarithms are the margins.
Status log_base_scores(std::string_view objective, std::span<float> base_scores) {
  for (float& v : base_scores) {
    if (v <= 0.0f) {
      return fail(Error::invalid(
          "base_score",
          fmt::format("`base_score` must be greater than 0 for `{}`, got {}", objective, num(v))));
    }
    v = std::log(v);
  }
  return {};
}

class CoxRegression final : public Objective {
 public:
  std::string_view name() const override { return "survival:cox"; }

  size_t num_output_group(const MetaInfo&) const override { return 1; }

  // Breslow partial likelihood: rows walk by ascending time, and the risk-set sum drops a whole
  // tie block at once when the time increases.
  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t,
                    std::vector<GradientPair>& out) override {
    const size_t n = margins.size();
    check_survival_inputs(margins, info, info.labels, info.labels);
    out.assign(n, GradientPair{});
    if (n == 0) return;
    const std::span<const float> labels = std::span(info.labels).first(n);
    const std::span<const uint32_t> order = time_order(labels);
    hazards_.resize(n);
    parallel_for_chunks(n, kGradientRowChunk, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hazards_[i] = std::exp(static_cast<double>(margins[i]));
    });
    double risk = 0.0;
    for (const uint32_t i : order) risk += hazards_[i];
    double tied = 0.0;
    double e_prev = 0.0;
    double a_prev = 0.0;
    double r_sum = 0.0;
    double q_sum = 0.0;
    for (const uint32_t i : order) {
      const double e = hazards_[i];
      const double a = std::fabs(static_cast<double>(labels[i]));
      if (a > a_prev) {
        risk -= tied + e_prev;
        tied = 0.0;
      } else {
        tied += e_prev;
      }
      const bool event = labels[i] > 0.0f;
      if (event) {
        r_sum += 1.0 / risk;
        q_sum += 1.0 / (risk * risk);
      }
      const double w = info.weight(i);
      const double grad = w * (e * r_sum - (event ? 1.0 : 0.0));
      const double hess = w * (e * r_sum - e * e * q_sum);
      out[i] = {static_cast<float>(grad), static_cast<float>(hess)};
      e_prev = e;
      a_prev = a;
    }
  }

  void pred_transform(std::vector<float>& predictions) const override { exp_in_place(predictions); }

  Status prob_to_margin(std::span<float> base_scores) const override {
    return log_base_scores(name(), base_scores);
  }

  std::vector<float> init_estimation(const MetaInfo&) override { return {1.0f}; }

  std::string default_metric() const override { return "cox-nloglik"; }

 private:
  // The labels stay the same from round to round, so their order is sorted once and kept with
  // a copy of the labels it was sorted for.
  std::span<const uint32_t> time_order(std::span<const float> labels) {
    if (!std::ranges::equal(labels, ordered_labels_, bitwise_equal)) {
      ordered_labels_.assign(labels.begin(), labels.end());
      order_ = order_by_abs_label(labels, false);
    }
    return order_;
  }

  static bool bitwise_equal(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  }

  std::vector<float> ordered_labels_;
  std::vector<uint32_t> order_;
  std::vector<double> hazards_;
};

enum class Censoring : uint8_t { Uncensored, Right, Left, Interval };

// Fixed gradients where the likelihood of the interval has vanished and N / D is not a number;
// `flag` tells whether the prediction lies below the interval's end(s).
double degenerate_grad(AftDistribution d, Censoring c, bool flag, double s) {
  const double edge = d == AftDistribution::Normal ? 15.0 : 1.0 / s;
  const double low = d == AftDistribution::Logistic ? -1.0 / s : -15.0;
  switch (c) {
    case Censoring::Uncensored:
    case Censoring::Interval:
      return flag ? low : edge;
    case Censoring::Right:
      return flag ? low : 0.0;
    case Censoring::Left:
      return flag ? 0.0 : edge;
  }
  fatal("unknown censoring class");
}

double degenerate_hess(AftDistribution d, Censoring c, bool flag, double s) {
  const double inv_s2 = 1.0 / (s * s);
  switch (d) {
    case AftDistribution::Normal:
      if (c == Censoring::Right) return flag ? inv_s2 : 1e-16;
      if (c == Censoring::Left) return flag ? 1e-16 : inv_s2;
      return inv_s2;
    case AftDistribution::Logistic:
      return 1e-16;
    case AftDistribution::Extreme:
      return c != Censoring::Left && flag ? 15.0 : 1e-16;
  }
  fatal("unknown AFT distribution");
}

// grad and hess of -ln L for one row, before clamping and weighting.
struct AftPair {
  double grad;
  double hess;
};

// Where the likelihood has vanished, N / D (and the hessian quotient) are replaced by fixed
// values when they are not numbers.
AftPair with_degenerate_fallback(AftPair pair, double den, double h_den, AftDistribution kind,
                                 Censoring c, bool flag, double s) {
  if (den < 1e-12 && !std::isfinite(pair.grad)) pair.grad = degenerate_grad(kind, c, flag, s);
  if (h_den < 1e-12 && !std::isfinite(pair.hess)) pair.hess = degenerate_hess(kind, c, flag, s);
  return pair;
}

// One finite end of a censoring interval.
struct IntervalEnd {
  double cdf;
  double f;
  double df;
  bool above;  // z > 0
};

template <class Dist>
IntervalEnd interval_end(float bound, double m, double s) {
  const double z = (std::log(static_cast<double>(bound)) - m) / s;
  const AftDensity d = Dist::density(z);
  return {Dist::cdf(z), d.f, d.df, z > 0.0};
}

template <class Dist>
AftPair aft_pair(float lower, float upper, double m, double s) {
  if (lower == upper) {
    const double z = (std::log(static_cast<double>(lower)) - m) / s;
    const AftDensity d = Dist::density(z);
    const double den = s * d.f;
    const double h_den = s * s * (d.f * d.f);
    const AftPair pair{d.df / den, -(d.ddf * d.f - d.df * d.df) / h_den};
    return with_degenerate_fallback(pair, den, h_den, Dist::kind, Censoring::Uncensored, z > 0.0,
                                    s);
  }
  Censoring c = Censoring::Interval;
  IntervalEnd hi{1.0, 0.0, 0.0, false};
  if (std::isinf(upper)) {
    c = Censoring::Right;
  } else {
    hi = interval_end<Dist>(upper, m, s);
  }
  IntervalEnd lo{0.0, 0.0, 0.0, false};
  if (lower <= 0.0f) {
    c = Censoring::Left;
  } else {
    lo = interval_end<Dist>(lower, m, s);
  }
  const double d_cdf = hi.cdf - lo.cdf;
  const double num = hi.f - lo.f;
  const double den = s * d_cdf;
  const double h_den = den * den;
  const AftPair pair{num / den, -((hi.df - lo.df) * d_cdf - num * num) / h_den};
  return with_degenerate_fallback(pair, den, h_den, Dist::kind, c, hi.above || lo.above, s);
}

// Clamps that pass NaN through.
double clamped(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

class AftSurvival final : public Objective {
 public:
  AftSurvival(float scale, AftDistribution distribution)
      : scale_(scale), distribution_(distribution) {}

  std::string_view name() const override { return "survival:aft"; }

  size_t num_output_group(const MetaInfo&) const override { return 1; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t,
                    std::vector<GradientPair>& out) override {
    const std::span<const float> lower = censoring_lower(info);
    const std::span<const float> upper = censoring_upper(info);
    check_survival_inputs(margins, info, lower, upper);
    out.resize(margins.size());
    const double s = scale_;
    with_aft_distribution(distribution_, [&]<class Dist>(Dist) {
      for (size_t i = 0; i < margins.size(); ++i) {
        const AftPair pair = aft_pair<Dist>(lower[i], upper[i], margins[i], s);
        const float w = info.weight(i);
        out[i] = {static_cast<float>(clamped(pair.grad, -15.0, 15.0)) * w,
                  static_cast<float>(clamped(pair.hess, 1e-16, 15.0)) * w};
      }
    });
  }

  void pred_transform(std::vector<float>& predictions) const override { exp_in_place(predictions); }

  // The metrics take log-time margins.
  void eval_transform(std::vector<float>&) const override {}

  Status prob_to_margin(std::span<float> base_scores) const override {
    return log_base_scores(name(), base_scores);
  }

  // The weighted mean of the positive interval midpoints (the lower end where the interval is
  // open above); the label mean when no row has one.
  std::vector<float> init_estimation(const MetaInfo& info) override {
    const std::span<const float> lower = censoring_lower(info);
    const std::span<const float> upper = censoring_upper(info);
    check_survival_entries(info, lower, upper, info.num_row);
    double sum = 0.0;
    double wsum = 0.0;
    for (size_t i = 0; i < info.num_row; ++i) {
      const float t = std::isfinite(upper[i]) ? (upper[i] + lower[i]) * 0.5f : lower[i];
      if (t > 0.0f) {
        const double w = info.weight(i);
        sum += static_cast<double>(t) * w;
        wsum += w;
      }
    }
    if (wsum != 0.0) return {static_cast<float>(sum / wsum)};
    return fit_intercept_glm_like(info, 1);
  }

  std::string default_metric() const override { return "aft-nloglik"; }

  Result<std::unique_ptr<Metric>> make_metric(const EvalMetric& metric) const override {
    if (std::holds_alternative<EvalMetric::AftNLogLik>(metric.value)) {
      return make_aft_nloglik(scale_, distribution_);
    }
    return metric::create_from(metric);
  }

  Status validate_data(const MetaInfo& info) const override {
    if (!info.label_lower_bound || !info.label_upper_bound) {
      return fail(Error::invalid("objective",
                                 "`survival:aft` needs the censoring interval; set it with "
                                 "`DMatrix::set_label_bounds`"));
    }
    const std::vector<float>& lower = *info.label_lower_bound;
    for (size_t i = 0; i < info.num_row && i < lower.size(); ++i) {
      if (lower[i] < 0.0f) {
        return fail(Error::invalid(
            "label_lower_bound",
            fmt::format("`survival:aft` needs non-negative times, row {} has a negative one", i)));
      }
    }
    return {};
  }

 private:
  float scale_;
  AftDistribution distribution_;
};

}  // namespace

std::unique_ptr<Objective> make_cox_regression() { return std::make_unique<CoxRegression>(); }

std::unique_ptr<Objective> make_aft_survival(float scale, AftDistribution distribution) {
  return std::make_unique<AftSurvival>(scale, distribution);
}

}  // namespace kestrum
