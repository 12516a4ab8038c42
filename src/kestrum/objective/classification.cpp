// LogitRaw, BinaryHinge and SoftmaxMultiClass. Per-prediction arithmetic is f32; the softmax
// normaliser and the class-frequency estimate are f64.
#include "kestrum/objective/classification.h"

#include <cmath>
#include <limits>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/objective/estimators.h"
#include "kestrum/objective/gradient_inputs.h"
#include "kestrum/objective/label_check.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// This floor keeps hessians positive when s(1 − s) or p(1 − p) underflows at extreme margins.
constexpr float kHessFloor = 1e-16f;
// Max searches start here, so rows of NaN or −inf values keep index 0.
constexpr float kLowestFinite = std::numeric_limits<float>::lowest();

// max(x, floor) where a NaN x also gives the floor.
float floored(float x, float floor) { return x > floor ? x : floor; }

// NaN fails both comparisons, so NaN labels are rejected.
bool in_unit_interval(float y) { return y >= 0.0f && y <= 1.0f; }

class LogitRaw final : public Objective {
 public:
  explicit LogitRaw(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  std::string_view name() const override { return "binary:logitraw"; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t,
                    std::vector<GradientPair>& out) override {
    check_elementwise_inputs(margins, info);
    out.resize(margins.size());
    for_each_elementwise(margins.size(), info, [&](size_t i, float w) {
      // Example: margin 0 gives s = 0.5; for label 1 that means g = −0.5 and h = 0.25 before
      // weighting.
      const float s = 1.0f / (std::exp(-margins[i]) + 1.0f);
      const float y = info.labels[i];
      // Only labels exactly 1.0 are scaled; a label of 0.7 keeps weight w.
      if (y == 1.0f) w = scale_pos_weight_ * w;
      const float g = s - y;
      const float h = floored((1.0f - s) * s, kHessFloor);
      out[i] = {w * g, w * h};
    });
  }

  // Outputs stay raw margins.
  void pred_transform(std::vector<float>&) const override {}

  // The Newton step is already a margin, and prob_to_margin leaves it unchanged.
  std::vector<float> init_estimation(const MetaInfo& info) override {
    return fit_intercept_newton(*this, info);
  }

  std::string default_metric() const override { return "logloss"; }

  Status validate_data(const MetaInfo& info) const override {
    return check_labels(name(), info.labels, "label must be in [0, 1] for logistic regression",
                        in_unit_interval);
  }

 private:
  float scale_pos_weight_;
};

class BinaryHinge final : public Objective {
 public:
  std::string_view name() const override { return "binary:hinge"; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t,
                    std::vector<GradientPair>& out) override {
    check_elementwise_inputs(margins, info);
    out.resize(margins.size());
    for_each_elementwise(margins.size(), info, [&](size_t i, float w) {
      const float y = info.labels[i];
      // signed_y maps 0 to −1 and 1 to +1; a label of 0.5 gives 0 and so always falls inside the
      // hinge.
      const float signed_y = (y + y) - 1.0f;
      // Outside the hinge the smallest normal hessian keeps leaf weights finite; it is not
      // weighted.
      out[i] = margins[i] * signed_y < 1.0f ? GradientPair{-signed_y * w, w}
                                            : GradientPair{0.0f, std::numeric_limits<float>::min()};
    });
  }

  void pred_transform(std::vector<float>& predictions) const override {
    // Positive margins become 1; zero, negative and NaN margins become 0.
    for (float& x : predictions) x = x > 0.0f ? 1.0f : 0.0f;
  }

  std::vector<float> init_estimation(const MetaInfo& info) override {
    std::vector<float> base = fit_intercept_newton(*this, info);
    // The fitted intercept itself becomes 0 or 1 before it is returned as the base estimate.
    pred_transform(base);
    return base;
  }

  std::string default_metric() const override { return "error"; }

  Status validate_data(const MetaInfo& info) const override {
    return check_labels(name(), info.labels, "label must be in [0, 1] for hinge loss",
                        in_unit_interval);
  }
};

// Replaces x with its softmax probabilities; `x` and `out` may be the same span.
void softmax(std::span<const float> x, std::span<float> out) {
  // Subtracting the largest finite value makes the largest exponent exp(0) = 1, so exp cannot
  // overflow.
  float m = kLowestFinite;
  for (const float v : x) {
    if (v > m) m = v;  // NaN never compares greater
  }
  double sum = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    out[k] = std::exp(x[k] - m);
    sum += static_cast<double>(out[k]);
  }
  // Example: x = {1, 2} gives m = 2, out = {0.368, 1}, sum 1.368 and probabilities {0.269, 0.731}.
  for (float& p : out) p = static_cast<float>(static_cast<double>(p) / sum);
}

// A label truncated toward zero: negative and NaN give 0, values past the range the largest.
uint64_t class_of(float y) {
  if (!(y > 0.0f)) return 0;
  // Labels at or beyond the uint64 range saturate instead of overflowing the cast.
  if (y >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(y);
}

class SoftmaxMultiClass final : public Objective {
 public:
  SoftmaxMultiClass(uint32_t num_class, bool output_prob)
      : num_class_(num_class), output_prob_(output_prob) {}

  std::string_view name() const override {
    return output_prob_ ? "multi:softprob" : "multi:softmax";
  }

  // Each row has num_class margins.
  size_t num_output_group(const MetaInfo&) const override { return num_class_; }

  void get_gradient(std::span<const float> margins, const MetaInfo& info, uint32_t,
                    std::vector<GradientPair>& out) override {
    const size_t n = num_class_;
    check_rowwise_inputs(margins, info, n);
    size_gradients(out, margins.size(), info.num_row * n);
    // Only the first label column of each row is read.
    const size_t stride = label_stride(info);
    parallel_for_chunks(info.num_row, kGradientRowChunk, [&](size_t, size_t first, size_t last) {
      // One probability buffer is used per chunk and reused for every row in it.
      std::vector<float> p(n);
      for (size_t r = first; r < last; ++r) {
        softmax(margins.subspan(r * n, n), p);
        const float y = info.labels[r * stride];
        const float w = info.weight(r);
        for (size_t k = 0; k < n; ++k) {
          // The label's class gets p − 1 and the others get p. The float comparison means a
          // non-integer label matches no class, so all of its gradients are p.
          const float g = (static_cast<float>(k) == y ? p[k] - 1.0f : p[k]) * w;
          // Example: p = 0.5 and w = 1 give h = 0.5; a zero weight gives the floor.
          const float h = floored(((p[k] * 2.0f) * (1.0f - p[k])) * w, kHessFloor);
          out[r * n + k] = {g, h};
        }
      }
    });
  }

  void pred_transform(std::vector<float>& predictions) const override {
    // Probabilities keep num_class values per row; class indices shrink the vector to one value
    // per row.
    if (output_prob_) {
      to_probabilities(predictions);
    } else {
      to_class_indices(predictions);
    }
  }

  void eval_transform(std::vector<float>& predictions) const override {
    // Metrics always receive probabilities, even for multi:softmax.
    to_probabilities(predictions);
  }

  // Centred log class frequencies, already margins.
  std::vector<float> init_estimation(const MetaInfo& info) override {
    check_rowwise_labels(info);
    const size_t n = num_class_;
    std::vector<double> counts(n, 0.0);
    double total = 0.0;
    const size_t stride = label_stride(info);
    for (size_t r = 0; r < info.num_row; ++r) {
      const uint64_t cls = class_of(info.labels[r * stride]);
      const double w = info.weight(r);
      // Labels at or past num_class add nothing to any class, but their weight still enters the
      // total and lowers every frequency.
      if (cls < n) counts[cls] += w;
      total += w;
    }
    std::vector<float> result(n, 0.0f);
    // Zero rows or a total weight of zero or less give all-zero margins.
    if (info.num_row == 0 || total <= 0.0) return result;
    double sum = 0.0;
    for (double& q : counts) {
      const double ratio = q / total;
      // The floor keeps an absent class at log(1e-6) ≈ −13.8 rather than −inf.
      q = std::log(ratio > 1e-6 ? ratio : 1e-6);
      sum += q;
    }
    const double mean = sum / static_cast<double>(n);
    // Centring makes the margins sum to zero without changing their softmax. Frequencies 0.25 and
    // 0.75 give about −0.549 and 0.549, whose softmax is 0.25 and 0.75 again.
    for (size_t k = 0; k < n; ++k) result[k] = static_cast<float>(counts[k] - mean);
    return result;
  }

  std::string default_metric() const override { return "mlogloss"; }

  Status validate_data(const MetaInfo& info) const override {
    // Each row must carry a single class label.
    if (info.num_target >= 2) {
      return fail(Error::invalid(
          "num_target", "multi-class multi-label is not supported; give one label per row"));
    }
    const float n = static_cast<float>(num_class_);
    // NaN labels fail the comparisons and are rejected.
    return check_labels(name(), info.labels, "label must be a whole number in [0, num_class)",
                        [n](float y) { return y >= 0.0f && y < n && y == std::floor(y); });
  }

 private:
  // Groups of num_class values (a shorter last group too) become probabilities; same length.
  void to_probabilities(std::vector<float>& predictions) const {
    const std::span<float> all(predictions);
    // Example: 7 values with 3 classes form 3 groups; the last group of one value becomes 1.0.
    const size_t groups = ceil_div(all.size(), num_class_);
    parallel_for_chunks(groups, kGradientRowChunk, [&](size_t, size_t first, size_t last) {
      for (size_t g = first; g < last; ++g) {
        const size_t begin = g * num_class_;
        const std::span<float> group =
            all.subspan(begin, std::min<size_t>(num_class_, all.size() - begin));
        softmax(group, group);
      }
    });
  }

  // One class index per complete row: the first strictly largest margin, 0 when all are NaN.
  void to_class_indices(std::vector<float>& predictions) const {
    const size_t n = num_class_;
    // Any trailing values that do not fill a row are dropped by the resize below.
    const size_t rows = predictions.size() / n;
    for (size_t r = 0; r < rows; ++r) {
      float best = kLowestFinite;
      size_t best_k = 0;
      for (size_t k = 0; k < n; ++k) {
        const float v = predictions[r * n + k];
        if (v > best) {
          best = v;
          best_k = k;
        }
      }
      // The write at index r lies before every margin still to be read, which start at (r + 1)·n,
      // so the in-place rewrite loses nothing.
      predictions[r] = static_cast<float>(best_k);
    }
    predictions.resize(rows);
  }

  uint32_t num_class_;
  bool output_prob_;
};

}  // namespace

std::unique_ptr<Objective> make_logit_raw(float scale_pos_weight) {
  return std::make_unique<LogitRaw>(scale_pos_weight);
}

std::unique_ptr<Objective> make_binary_hinge() { return std::make_unique<BinaryHinge>(); }

std::unique_ptr<Objective> make_softmax_multiclass(uint32_t num_class, bool output_prob) {
  return std::make_unique<SoftmaxMultiClass>(num_class, output_prob);
}

}  // namespace kestrum
