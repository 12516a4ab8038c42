// The elastic-net step of one linear weight and the gradient sums it reads, summed in fixed
// blocks so that the result never depends on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/data/csc.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/threading.h"

namespace kestrum {

struct GradientSum {
  double grad = 0.0;
  double hess = 0.0;
  friend bool operator==(const GradientSum&, const GradientSum&) = default;
};

inline constexpr size_t kSumBlock = 4096;

// Where group `group` starts in row-major pairs. A matrix without rows has no pairs, and the
// null pointer of their empty span must not be offset.
template <class Pair>
Pair* group_start(std::span<Pair> gpair, size_t group) {
  return gpair.empty() ? gpair.data() : gpair.data() + group;
}

// Calls `pass(row_of)` where row_of(k) is the row of entry k in [begin, end) of `column`, a
// column in row order. It lists each row at most once, so when the first and last rows of the
// range are as far apart as its entries the rows are consecutive and computed; passes over
// dense columns then read half the bytes.
template <class Pass>
decltype(auto) with_rows(const CscColumn& column, size_t begin, size_t end, Pass&& pass) {
  const std::span<const uint32_t> rows = column.row_idx;
  if (begin < end && rows[end - 1] - rows[begin] == end - 1 - begin) {
    const size_t offset = rows[begin] - begin;
    return pass([offset](size_t k) { return offset + k; });
  }
  return pass([rows](size_t k) -> size_t { return rows[k]; });
}

// Consecutive rows [first, first + count), as a column lists them when it stores every row of a
// range.
struct RowRun {
  size_t first;
  size_t count;
  friend bool operator==(const RowRun&, const RowRun&) = default;
};

// The rows of `column` when they are consecutive, each listed once.
inline std::optional<RowRun> row_run(const CscColumn& column) {
  const std::span<const uint32_t> rows = column.row_idx;
  if (rows.empty() || rows.back() - rows.front() != rows.size() - 1) return std::nullopt;
  return RowRun{rows.front(), rows.size()};
}

// `partial(begin, end)` sums [begin, end) from 0 in entry order. Up to kSumBlock entries are one
// sequential pass on the calling thread; longer ranges are blocks of kSumBlock on the default
// pool, added in block order from 0.
template <class F>
GradientSum reduce_blocks(size_t n, F&& partial) {
  if (n <= kSumBlock) return partial(size_t{0}, n);
  std::vector<GradientSum> blocks(ceil_div(n, kSumBlock));
  parallel_for_chunks(n, kSumBlock, [&](size_t block, size_t begin, size_t end) {
    blocks[block] = partial(begin, end);
  });
  GradientSum total;
  for (const GradientSum& b : blocks) {
    total.grad += b.grad;
    total.hess += b.hess;
  }
  return total;
}

// (sum of grad × x, sum of hess × x × x) in f64 over column `feature` of one page for `group`;
// entries whose hessian is negative are left out, a NaN hessian is kept. A column beyond the
// page's has no entries.
GradientSum column_gradient(const CscPage& page, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair);

// column_gradient's partial sum of entries [begin, end) of `column`, from 0 in entry order.
GradientSum column_range_gradient(const CscColumn& column, size_t begin, size_t end, size_t group,
                                  size_t num_output_group, std::span<const GradientPair> gpair);

// column_gradient added over every page in page order.
GradientSum column_gradient(std::span<const CscPage> pages, uint64_t feature, size_t group,
                            size_t num_output_group, std::span<const GradientPair> gpair);

// Which sums all_column_gradients computes: both, or only the gradient sums (hessian sums 0),
// for a caller that knows the hessians have not changed since it last asked.
enum class ColumnSums { Both, Gradients };

// column_gradient over all pages of every feature in [0, num_feature), bit for bit, from one
// parallel pass per page over the blocks of all columns: one loop start instead of one per
// column.
std::vector<GradientSum> all_column_gradients(std::span<const CscPage> pages, uint64_t num_feature,
                                              size_t group, size_t num_output_group,
                                              std::span<const GradientPair> gpair,
                                              ColumnSums which = ColumnSums::Both);

// The elastic-net step of a weight w from its sums (before the learning rate): 0 when the
// hessian sum is below 1e-5, otherwise the regularised Newton step clamped so that it never
// carries w across zero.
double coordinate_delta(double grad, double hess, double w, double alpha_n, double lambda_n);

}  // namespace kestrum
