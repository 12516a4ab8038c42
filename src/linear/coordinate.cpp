// Column sums and the elastic-net step. The sums read a column's entries once and gather the
// working gradient of each entry's row.
#include "linear/coordinate.h"

#include <algorithm>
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

GradientSum entry_sum(const CscColumn& column, size_t begin, size_t end, size_t group,
                      size_t num_output_group, std::span<const GradientPair> gpair) {
  // Plain locals keep the sums in registers; the optimiser cannot see that nothing aliases them.
  const float* const values = column.values.data();
  const GradientPair* const pairs = gpair.data() + group;
  return with_rows(column, begin, end, [=](auto row_of) {
    double grad = 0.0;
    double hess = 0.0;
    for (size_t k = begin; k < end; ++k) {
      const GradientPair& p = pairs[row_of(k) * num_output_group];
      if (p.hess < 0.0f) continue;
      const double x = values[k];
      grad += static_cast<double>(p.grad) * x;
      hess += static_cast<double>(p.hess) * x * x;
    }
    return GradientSum{grad, hess};
  });
}

void add_to(GradientSum& total, const GradientSum& s) {
  total.grad += s.grad;
  total.hess += s.hess;
}

// One block of one column of one page, for the all-columns pass.
struct ColumnBlock {
  CscColumn column;
  size_t begin;
  size_t end;
};

}  // namespace

GradientSum column_gradient(const CscPage& page, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair) {
  if (feature >= page.n_cols) return {};
  const CscColumn column = page.column(feature);
  return reduce_blocks(column.size(), [&](size_t begin, size_t end) {
    return entry_sum(column, begin, end, group, num_output_group, gpair);
  });
}

GradientSum column_gradient(std::span<const CscPage> pages, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair) {
  GradientSum total;
  for (const CscPage& page : pages) {
    add_to(total, column_gradient(page, feature, group, num_output_group, gpair));
  }
  return total;
}

std::vector<GradientSum> all_column_gradients(std::span<const CscPage> pages, uint64_t num_feature,
                                              size_t group, size_t num_output_group,
                                              std::span<const GradientPair> gpair) {
  // The blocks of feature f on page p, in the order the per-column sums take them.
  std::vector<ColumnBlock> blocks;
  std::vector<size_t> first_block;  // per (feature, page), then one past the last
  first_block.reserve(num_feature * pages.size() + 1);
  for (uint64_t f = 0; f < num_feature; ++f) {
    for (const CscPage& page : pages) {
      first_block.push_back(blocks.size());
      if (f >= page.n_cols) continue;
      const CscColumn column = page.column(f);
      for (size_t begin = 0; begin < column.size(); begin += kSumBlock) {
        blocks.push_back({column, begin, std::min(begin + kSumBlock, column.size())});
      }
    }
  }
  first_block.push_back(blocks.size());
  std::vector<GradientSum> partial(blocks.size());
  parallel_for(0, blocks.size(), [&](size_t i) {
    const ColumnBlock& b = blocks[i];
    partial[i] = entry_sum(b.column, b.begin, b.end, group, num_output_group, gpair);
  });
  std::vector<GradientSum> out(num_feature);
  for (uint64_t f = 0; f < num_feature; ++f) {
    for (size_t p = 0; p < pages.size(); ++p) {
      const size_t slot = f * pages.size() + p;
      const size_t begin = first_block[slot];
      const size_t end = first_block[slot + 1];
      // A lone block is the whole column's sum; more are added from 0, as reduce_blocks does.
      GradientSum page_sum = end - begin == 1 ? partial[begin] : GradientSum{};
      if (end - begin > 1) {
        for (size_t i = begin; i < end; ++i) add_to(page_sum, partial[i]);
      }
      add_to(out[f], page_sum);
    }
  }
  return out;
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
