// Column sums and the elastic-net step. The sums read a column's entries once and gather the
// working gradient of each entry's row.
#include "linear/coordinate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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

// Blocks summed side by side: each block still adds its entries in order from 0, but a single
// chain of dependent additions would leave the core waiting on every one.
constexpr size_t kLanes = 4;

// entry_sum of each of `blocks` (at most kLanes) into `out`. Blocks of consecutive rows run in
// lanes over their common length, then finish one by one; any other block runs alone.
void lane_sums(std::span<const ColumnBlock> blocks, size_t group, size_t num_output_group,
               std::span<const GradientPair> gpair, GradientSum* out) {
  const GradientPair* const pairs = gpair.data() + group;
  std::array<const float*, kLanes> values{};
  std::array<size_t, kLanes> row_offset{};
  size_t lanes = 0;
  size_t common = std::numeric_limits<size_t>::max();
  for (const ColumnBlock& b : blocks) {
    const auto rows = b.column.row_idx;
    const bool consecutive =
        b.begin < b.end && rows[b.end - 1] - rows[b.begin] == b.end - 1 - b.begin;
    if (!consecutive) break;
    values[lanes] = b.column.values.data() + b.begin;
    row_offset[lanes] = rows[b.begin];
    common = std::min(common, b.end - b.begin);
    ++lanes;
  }
  if (lanes < blocks.size()) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const ColumnBlock& b = blocks[i];
      out[i] = entry_sum(b.column, b.begin, b.end, group, num_output_group, gpair);
    }
    return;
  }
  const auto add = [&](size_t lane, size_t k, double& grad, double& hess) {
    const GradientPair& p = pairs[(row_offset[lane] + k) * num_output_group];
    if (p.hess < 0.0f) return;
    const double x = values[lane][k];
    grad += static_cast<double>(p.grad) * x;
    hess += static_cast<double>(p.hess) * x * x;
  };
  std::array<GradientSum, kLanes> sums{};
  if (lanes == kLanes) {
    // Named locals, so the eight sums stay in registers.
    double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
    double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
    for (size_t k = 0; k < common; ++k) {
      add(0, k, g0, h0);
      add(1, k, g1, h1);
      add(2, k, g2, h2);
      add(3, k, g3, h3);
    }
    sums = {GradientSum{g0, h0}, GradientSum{g1, h1}, GradientSum{g2, h2}, GradientSum{g3, h3}};
  } else {
    common = 0;
  }
  for (size_t lane = 0; lane < lanes; ++lane) {
    const size_t length = blocks[lane].end - blocks[lane].begin;
    double grad = sums[lane].grad;
    double hess = sums[lane].hess;
    for (size_t k = common; k < length; ++k) add(lane, k, grad, hess);
    out[lane] = {grad, hess};
  }
}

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
  parallel_for_chunks(blocks.size(), kLanes, [&](size_t, size_t begin, size_t end) {
    lane_sums(std::span(blocks).subspan(begin, end - begin), group, num_output_group, gpair,
              partial.data() + begin);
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
