// Column sums and the elastic-net step. The sums read a column's entries once and gather the
// working gradient of each entry's row.
#include "kestrum/linear/coordinate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "kestrum/algorithm.h"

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

GradientSum column_range_gradient(const CscColumn& column, size_t begin, size_t end, size_t group,
                                  size_t num_output_group, std::span<const GradientPair> gpair) {
  // Plain locals keep the sums in registers; the optimiser cannot see that nothing aliases them.
  const float* const values = column.values.data();
  const GradientPair* const pairs = group_start(gpair, group);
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

namespace {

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

// column_range_gradient of each of `blocks` (at most kLanes) into `out`. Blocks of consecutive rows
// run in lanes over their common length, then finish one by one; any other block runs alone.
void lane_sums(std::span<const ColumnBlock> blocks, size_t group, size_t num_output_group,
               std::span<const GradientPair> gpair, GradientSum* out) {
  const GradientPair* const pairs = group_start(gpair, group);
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
      out[i] = column_range_gradient(b.column, b.begin, b.end, group, num_output_group, gpair);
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

// A page's column sums from its partial block sums, `blocks` per column: a lone block is the
// whole column's sum; more are added from 0, as reduce_blocks does.
std::vector<GradientSum> fold_blocks(std::span<const GradientSum> partial,
                                     std::span<const size_t> first_block) {
  std::vector<GradientSum> sums(first_block.size() - 1);
  for (size_t f = 0; f < sums.size(); ++f) {
    const size_t begin = first_block[f];
    const size_t end = first_block[f + 1];
    if (end - begin == 1) {
      sums[f] = partial[begin];
      continue;
    }
    for (size_t i = begin; i < end; ++i) add_to(sums[f], partial[i]);
  }
  return sums;
}

// Every column's sum on one page from one parallel pass over the blocks of all columns: one
// loop start instead of one per column.
std::vector<GradientSum> column_block_sums(const CscPage& page, uint64_t stored, size_t group,
                                           size_t num_output_group,
                                           std::span<const GradientPair> gpair) {
  std::vector<ColumnBlock> blocks;
  std::vector<size_t> first_block;  // per column, then one past the last
  first_block.reserve(stored + 1);
  for (uint64_t f = 0; f < stored; ++f) {
    first_block.push_back(blocks.size());
    const CscColumn column = page.column(f);
    for (size_t begin = 0; begin < column.size(); begin += kSumBlock) {
      blocks.push_back({column, begin, std::min(begin + kSumBlock, column.size())});
    }
  }
  first_block.push_back(blocks.size());
  std::vector<GradientSum> partial(blocks.size());
  parallel_for_chunks(blocks.size(), kLanes, [&](size_t, size_t begin, size_t end) {
    lane_sums(std::span(blocks).subspan(begin, end - begin), group, num_output_group, gpair,
              partial.data() + begin);
  });
  return fold_blocks(partial, first_block);
}

// The rows every column in [0, stored) covers, when they all cover the same consecutive rows.
std::optional<RowRun> shared_row_run(const CscPage& page, uint64_t stored) {
  if (stored == 0) return std::nullopt;
  const std::optional<RowRun> run = row_run(page.column(0));
  for (uint64_t f = 1; run && f < stored; ++f) {
    if (row_run(page.column(f)) != run) return std::nullopt;
  }
  return run;
}

// column_range_gradient over entries [begin, end) of L columns that list the same consecutive rows,
// the pairs' pointer at the rows of entry 0: each row's pair is read once for all L columns, and
// the L chains of additions overlap. Without kHess the hessian sums stay 0.
template <bool kHess, size_t L>
void row_lanes(std::span<const float* const, L> columns, const GradientPair* pairs,
               size_t num_output_group, size_t begin, size_t end, std::span<GradientSum, L> out) {
  std::array<const float*, L> values;  // locals: stores to the sums cannot move them
  std::ranges::copy(columns, values.begin());
  std::array<double, L> grad{};
  std::array<double, L> hess{};
  for (size_t k = begin; k < end; ++k) {
    const GradientPair& p = pairs[k * num_output_group];
    if (p.hess < 0.0f) continue;
    const double pg = p.grad;
    const double ph = p.hess;
    for (size_t l = 0; l < L; ++l) {
      const double x = values[l][k];
      grad[l] += pg * x;
      if constexpr (kHess) hess[l] += ph * x * x;
    }
  }
  for (size_t l = 0; l < L; ++l) out[l] = {grad[l], hess[l]};
}

// Columns per row read of the row-block pass.
constexpr size_t kRowLanes = 8;

// Every column's sum on a page whose columns all list the same rows. A task is one block of
// rows and a few columns, so the block's pairs stay in cache while the columns' entries of the
// block stream past; each column block is still summed in entry order from 0.
template <bool kHess>
std::vector<GradientSum> row_run_sums(const CscPage& page, uint64_t stored, RowRun run,
                                      size_t group, size_t num_output_group,
                                      std::span<const GradientPair> gpair) {
  const size_t n_blocks = ceil_div(run.count, kSumBlock);
  const size_t n_lanes = ceil_div(stored, kRowLanes);
  std::vector<const float*> values(stored);
  for (uint64_t f = 0; f < stored; ++f) values[f] = page.column(f).values.data();
  const GradientPair* const pairs = gpair.data() + run.first * num_output_group + group;
  std::vector<GradientSum> partial(stored * n_blocks);  // column f, block b at f x n_blocks + b
  parallel_for(0, n_blocks * n_lanes, [&](size_t task) {
    const size_t b = task / n_lanes;
    const size_t f0 = task % n_lanes * kRowLanes;
    const size_t begin = b * kSumBlock;
    const size_t end = std::min(begin + kSumBlock, run.count);
    if (f0 + kRowLanes <= stored) {
      std::array<GradientSum, kRowLanes> sums;
      row_lanes<kHess, kRowLanes>(
          std::span<const float* const, kRowLanes>(values.data() + f0, kRowLanes), pairs,
          num_output_group, begin, end, sums);
      for (size_t l = 0; l < kRowLanes; ++l) partial[(f0 + l) * n_blocks + b] = sums[l];
      return;
    }
    for (size_t f = f0; f < stored; ++f) {
      std::array<GradientSum, 1> sum;
      row_lanes<kHess, 1>(std::span<const float* const, 1>(values.data() + f, 1), pairs,
                          num_output_group, begin, end, sum);
      partial[f * n_blocks + b] = sum[0];
    }
  });
  std::vector<size_t> first_block(stored + 1);
  for (uint64_t f = 0; f <= stored; ++f) first_block[f] = f * n_blocks;
  return fold_blocks(partial, first_block);
}

// One page's column sums by whichever pass fits its layout.
std::vector<GradientSum> page_column_sums(const CscPage& page, uint64_t stored, size_t group,
                                          size_t num_output_group,
                                          std::span<const GradientPair> gpair, ColumnSums which) {
  const std::optional<RowRun> run = shared_row_run(page, stored);
  if (!run) {
    std::vector<GradientSum> sums = column_block_sums(page, stored, group, num_output_group, gpair);
    if (which == ColumnSums::Gradients) {
      for (GradientSum& s : sums) s.hess = 0.0;
    }
    return sums;
  }
  return which == ColumnSums::Both
             ? row_run_sums<true>(page, stored, *run, group, num_output_group, gpair)
             : row_run_sums<false>(page, stored, *run, group, num_output_group, gpair);
}

}  // namespace

GradientSum column_gradient(const CscPage& page, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair) {
  if (feature >= page.n_cols) return {};
  const CscColumn column = page.column(feature);
  return reduce_blocks(column.size(), [&](size_t begin, size_t end) {
    return column_range_gradient(column, begin, end, group, num_output_group, gpair);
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
                                              std::span<const GradientPair> gpair,
                                              ColumnSums which) {
  std::vector<GradientSum> out(num_feature);
  for (const CscPage& page : pages) {
    const uint64_t stored = std::min(num_feature, page.n_cols);
    const std::vector<GradientSum> sums =
        page_column_sums(page, stored, group, num_output_group, gpair, which);
    for (uint64_t f = 0; f < stored; ++f) add_to(out[f], sums[f]);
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
