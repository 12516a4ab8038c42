// Column sums and the elastic-net step. The sums read a column's entries once and gather the
// working gradient of each entry's row.
#include "linear/coordinate.h"

#include <cmath>

namespace kestrum {
namespace {

// The larger or smaller of a step and its clamp, where a NaN operand yields the other one.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace

GradientSum column_gradient(const CscPage& page, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair) {
  if (feature >= page.n_cols) return {};
  const CscColumn column = page.column(feature);
  return reduce_blocks(column.size(), [&](size_t begin, size_t end) {
    GradientSum sum;
    for (size_t k = begin; k < end; ++k) {
      const GradientPair& p = gpair[column.row_idx[k] * num_output_group + group];
      if (p.hess < 0.0f) continue;
      const double x = column.values[k];
      sum.grad += static_cast<double>(p.grad) * x;
      sum.hess += static_cast<double>(p.hess) * x * x;
    }
    return sum;
  });
}

GradientSum column_gradient(std::span<const CscPage> pages, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair) {
  GradientSum total;
  for (const CscPage& page : pages) {
    const GradientSum s = column_gradient(page, feature, group, num_output_group, gpair);
    total.grad += s.grad;
    total.hess += s.hess;
  }
  return total;
}

double coordinate_delta(double grad, double hess, double w, double alpha_n, double lambda_n) {
  // The threshold is the f32 constant, widened.
  if (hess < static_cast<double>(1e-5f)) return 0.0;
  const double g = grad + lambda_n * w;
  const double h = hess + lambda_n;
  if (w - g / h >= 0.0) return larger(-(g + alpha_n) / h, -w);
  return smaller(-(g - alpha_n) / h, -w);
}

}  // namespace kestrum
