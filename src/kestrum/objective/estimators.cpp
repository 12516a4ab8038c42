// The estimators widen to f64 before every product and sum so that results do not depend on
// how many rows precede a value in f32.
#include "kestrum/objective/estimators.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrum/objective/gradient_inputs.h"

namespace kestrum {
namespace {

// Per-output running totals of gradient and hessian, kept in double.
struct NewtonSums {
  double grad = 0.0;
  double hess = 0.0;
};

// Gradients of `margins` (num_row rows of K values), summed per output in row order.
std::vector<NewtonSums> newton_sums(Objective& objective, const MetaInfo& info,
                                    std::span<const float> margins, size_t outputs) {
  std::vector<GradientPair> gpair;
  // Iteration 0 is passed, and only the first num_row × outputs pairs are read below.
  objective.get_gradient(margins, info, 0, gpair);
  if (gpair.size() < margins.size())
    fatal("fit_intercept_newton: fewer gradient pairs than margins");
  std::vector<NewtonSums> sums(outputs);
  for (size_t r = 0; r < info.num_row; ++r) {
    for (size_t k = 0; k < outputs; ++k) {
      // Row r's output k sits at r × outputs + k, the layout get_gradient produces.
      const GradientPair& p = gpair[r * outputs + k];
      sums[k].grad += static_cast<double>(p.grad);
      sums[k].hess += static_cast<double>(p.hess);
    }
  }
  return sums;
}

// Tiles one row of K values num_row times: row [0.5, 1] with 3 rows gives [0.5, 1, 0.5, 1, 0.5,
// 1].
std::vector<float> repeat_rows(std::span<const float> row, uint64_t num_row) {
  std::vector<float> margins;
  margins.reserve(num_row * row.size());
  for (uint64_t r = 0; r < num_row; ++r) margins.insert(margins.end(), row.begin(), row.end());
  return margins;
}

}  // namespace

std::vector<float> fit_intercept_glm_like(const MetaInfo& info, size_t k) {
  std::vector<float> out(k, 0.0f);
  if (info.num_row == 0) return out;
  const size_t stride = label_stride(info);
  if (info.labels.size() < info.num_row * stride) {
    fatal("fit_intercept_glm_like: label vector shorter than num_row × num_target");
  }
  if (info.weights && info.weights->size() < info.num_row) {
    fatal("fit_intercept_glm_like: weight vector shorter than the row count");
  }
  for (size_t j = 0; j < k; ++j) {
    // Outputs beyond the last label column reuse it: k = 3 with T = 2 reads columns 0, 1 and 1.
    const size_t column = std::min(j, stride - 1);
    double sum = 0.0;
    double total = 0.0;
    for (size_t r = 0; r < info.num_row; ++r) {
      const double y = info.labels[r * stride + column];
      const double w = info.weights ? static_cast<double>((*info.weights)[r]) : 1.0;
      // Without weights, total counts the rows, so the result is the plain mean; labels 1 and 3
      // give 2.
      sum += info.weights ? w * y : y;
      total += w;
    }
    // Only a total of exactly 0 falls back to 0; any other total, a negative one included, is
    // divided by.
    out[j] = total == 0.0 ? 0.0f : static_cast<float>(sum / total);
  }
  return out;
}

std::vector<float> fit_intercept_newton(Objective& objective, const MetaInfo& info) {
  const size_t outputs = label_stride(info);
  std::vector<float> out(outputs, 0.0f);
  if (info.num_row == 0) return out;
  // All margins are 0, so the step -G/H starts from margin 0. For Poisson with labels 1 and 3 and
  // no weights: G = 0 + (-2) = -2, H = 2, margin 1.
  const std::vector<float> margins(info.num_row * outputs, 0.0f);
  const std::vector<NewtonSums> sums = newton_sums(objective, info, margins, outputs);
  for (size_t k = 0; k < outputs; ++k) {
    // A NaN hessian sum is not below the floor and yields the (NaN) quotient.
    if (!(sums[k].hess < 1e-6)) out[k] = static_cast<float>(-sums[k].grad / sums[k].hess);
  }
  return out;
}

std::vector<float> fit_intercept_newton(Objective& objective, const MetaInfo& info,
                                        std::vector<float> start) {
  const size_t outputs = label_stride(info);
  if (start.size() != outputs) fatal("fit_intercept_newton: start vector is not one per output");
  // Without rows, start is returned as it came, and no gradient is computed.
  if (info.num_row == 0) return start;
  const std::vector<float> margins = repeat_rows(start, info.num_row);
  const std::vector<NewtonSums> sums = newton_sums(objective, info, margins, outputs);
  for (size_t k = 0; k < outputs; ++k) {
    // The test here is H >= 1e-6, so a NaN hessian sum leaves start_k unchanged, unlike the
    // zero-start overload.
    if (sums[k].hess >= 1e-6) start[k] -= static_cast<float>(sums[k].grad / sums[k].hess);
  }
  return start;
}

std::vector<float> smoothing_scale(std::span<const float> margins, const MetaInfo& info, size_t k,
                                   LabelColumn rule) {
  std::vector<float> out(k, 0.0f);
  if (info.num_row == 0) return out;
  // Margins must cover num_row × k values, and labels and weights must cover every row, before any
  // sum is taken.
  check_rowwise_inputs(margins, info, k);
  double total = 0.0;
  if (info.weights) {
    for (size_t r = 0; r < info.num_row; ++r) total += static_cast<double>((*info.weights)[r]);
  } else {
    total = static_cast<double>(info.num_row);
  }
  // k == 0 is tested only after the checks and the weight sum, and it returns an empty vector.
  if (total <= 0.0 || k == 0) return out;

  const size_t stride = label_stride(info);
  std::vector<double> sums(k, 0.0);
  // Row-major walk: every output still accumulates its own sum in row order.
  for (size_t r = 0; r < info.num_row; ++r) {
    const double w = info.weights ? static_cast<double>((*info.weights)[r]) : 1.0;
    for (size_t j = 0; j < k; ++j) {
      // With First, every output is compared with column 0 whatever T is.
      const size_t column = rule == LabelColumn::PerOutput ? std::min(j, stride - 1) : 0;
      const float residual = std::fabs(margins[r * k + j] - info.labels[r * stride + column]);
      // Two unweighted rows with residuals 1 and 4 give square roots 1 and 2, mean 1.5 and scale
      // 2.25.
      sums[j] += w * std::sqrt(static_cast<double>(residual));
    }
  }
  for (size_t j = 0; j < k; ++j) {
    const double mean = sums[j] / total;
    out[j] = static_cast<float>(mean * mean);
  }
  return out;
}

}  // namespace kestrum
