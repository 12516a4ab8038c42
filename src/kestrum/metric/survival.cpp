// CoxNegLogLik, AftNegLogLik and IntervalRegressionAccuracy. Each reads one prediction, label,
// bound and weight per row; only the first num_row predictions are scored, so a vector with
// several outputs per row never reads past the per-row vectors.
#include "kestrum/metric/survival.h"

#include <algorithm>
#include <cmath>

#include "kestrum/data/row_weights.h"
#include "kestrum/metric/metric_inputs.h"
#include "kestrum/metric/weighted_sum.h"
#include "kestrum/stats/aft_distribution.h"
#include "kestrum/stats/survival_labels.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// 300 predictions over 100 rows score 100 rows; 80 predictions score only 80, and the per-row
// checks then ask for only 80 entries.
size_t scored_rows(std::span<const float> predictions, const MetaInfo& info) {
  return std::min<size_t>(predictions.size(), info.num_row);
}

class CoxNegLogLik final : public Metric {
 public:
  std::string_view name() const override { return "cox-nloglik"; }

  // Walks from the latest time down, so H is the hazard sum of the rows still at risk (and the
  // tied rows walked before).
  double eval(std::span<const float> predictions, const MetaInfo& info) const override {
    const size_t n = scored_rows(predictions, info);
    check_labels_cover(info.labels, n);
    const RowWeights weights(info);
    check_weights_cover(weights, n);
    // The checks run first, so an empty evaluation still checks the vectors.
    if (n == 0) return 0.0;
    const std::span<const float> labels = std::span(info.labels).first(n);
    // Only rows with positive labels are events and add terms. Other rows only add to the running
    // hazard of the rows walked after them.
    const std::vector<uint32_t> order = order_by_abs_label(labels, true);
    // The running hazard is one walk; the logarithms of each step are independent.
    std::vector<double> hazards(n);
    double hazard = 0.0;
    for (size_t j = 0; j < n; ++j) {
      // hazards[j] includes row order[j] itself as well as every row before it in the walk.
      hazard += floored_hazard(predictions[order[j]]);
      hazards[j] = hazard;
    }
    std::vector<double> terms(n);
    // Each chunk writes only its own terms[j], so the logarithms need no locking.
    parallel_for_chunks(n, kMetricRowChunk, [&](size_t, size_t begin, size_t end) {
      for (size_t j = begin; j < end; ++j) {
        const uint32_t i = order[j];
        if (labels[i] > 0.0f) {
          const double m = floored_hazard(predictions[i]);
          // Example: events with predictions 3 (later time) and 1. H runs 3, then 4, and the terms
          // are log 3 − log 3 = 0 and log 4 − log 1 ≈ 1.386.
          terms[j] = (std::log(hazards[j]) - std::log(m)) * weights[i];
        }
      }
    });
    double loss = 0.0;
    double events = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const uint32_t i = order[j];
      if (labels[i] > 0.0f) {
        loss += terms[j];
        events += weights[i];
      }
    }
    // Continuing that example, two unit-weight events give 1.386 / 2 ≈ 0.693. With no event
    // weight, the sum returned is 0.
    return events == 0.0 ? loss : loss / events;
  }

 private:
  // A NaN prediction also gets the floor, because the comparison is false.
  static double floored_hazard(float p) { return p > 1e-16f ? p : 1e-16f; }
};

class AftNegLogLik final : public Metric {
 public:
  AftNegLogLik(float scale, AftDistribution distribution)
      : scale_(scale), distribution_(distribution) {}

  std::string_view name() const override { return "aft-nloglik"; }

  double eval(std::span<const float> predictions, const MetaInfo& info) const override {
    const size_t n = scored_rows(predictions, info);
    const std::span<const float> lower = censoring_lower(info);
    const std::span<const float> upper = censoring_upper(info);
    check_bounds_cover(lower, upper, n);
    const double s = scale_;
    WeightedSum total;
    // The lambda is called with a value of the distribution's type, so likelihood<Dist> is
    // instantiated once per distribution.
    with_aft_distribution(distribution_, [&]<class Dist>(Dist) {
      total = weighted_losses<LossCost::Costly>(n, 1, info, [&](uint64_t i, uint64_t) {
        const double lik = likelihood<Dist>(lower[i], upper[i], predictions[i], s);
        // A NaN or tiny likelihood is floored, which caps each row's loss at −log(1e-12) ≈ 27.6.
        return -std::log(lik > 1e-12 ? lik : 1e-12);
      });
    });
    return total.mean();
  }

 private:
  template <class Dist>
  static double likelihood(float lower, float upper, double p, double s) {
    // Equal bounds mean an exact time: the density of log y is divided by y·s to give a density in
    // y.
    if (lower == upper) {
      const double y = lower;
      return Dist::pdf((std::log(y) - p) / s) / (y * s);
    }
    // An infinite upper bound makes the upper CDF 1, and a lower bound at or below 0 makes the
    // lower CDF 0. The interval's probability is their difference.
    const double cdf_u = std::isinf(upper) ? 1.0 : Dist::cdf((std::log(double{upper}) - p) / s);
    const double cdf_l = lower <= 0.0f ? 0.0 : Dist::cdf((std::log(double{lower}) - p) / s);
    return cdf_u - cdf_l;
  }

  float scale_;
  AftDistribution distribution_;
};

class IntervalRegressionAccuracy final : public Metric {
 public:
  std::string_view name() const override { return "interval-regression-accuracy"; }

  double eval(std::span<const float> predictions, const MetaInfo& info) const override {
    const size_t n = scored_rows(predictions, info);
    const std::span<const float> lower = censoring_lower(info);
    const std::span<const float> upper = censoring_upper(info);
    check_bounds_cover(lower, upper, n);
    const RowWeights weights(info);
    check_weights_cover(weights, n);
    WeightedSum total;
    for (size_t i = 0; i < n; ++i) {
      // The margin is exponentiated in f32 and compared with the closed interval. A NaN prediction
      // never hits.
      const float t = std::exp(predictions[i]);
      const bool hit = t >= lower[i] && t <= upper[i];
      total.add(hit ? 1.0 : 0.0, weights[i]);
    }
    return total.mean();
  }
};

}  // namespace

std::unique_ptr<Metric> make_cox_nloglik() { return std::make_unique<CoxNegLogLik>(); }

std::unique_ptr<Metric> make_aft_nloglik(float scale, AftDistribution distribution) {
  return std::make_unique<AftNegLogLik>(scale, distribution);
}

std::unique_ptr<Metric> make_interval_regression_accuracy() {
  return std::make_unique<IntervalRegressionAccuracy>();
}

}  // namespace kestrum
