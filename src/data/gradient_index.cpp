// Builds the row-wise and column-wise bin indexes. Every parallel task owns a disjoint slice of
// the output and computes each bin by the same rule, so the result is the same for any pool size.
// Both widths are known from the cuts before any bin is computed, so bins are stored narrowed
// as they are computed and no u32 copy of the entries is ever held.
#include "data/gradient_index.h"

#include <algorithm>
#include <limits>

#include "error.h"
#include "threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kRowBlock = 8192;
constexpr float kCategoryLimit = 16777216.0f;

// One feature's cuts, looked up once per build instead of once per value. `base` is what the row
// index adds to a local bin: 0 when the matrix is dense, the feature's first global bin otherwise.
struct FeatureCuts {
  const float* cuts;
  uint32_t n;
  bool categorical;
  uint32_t base;
};

FeatureCuts feature_cuts(const HistogramCuts& cuts, uint64_t f, bool dense = true) {
  const uint32_t begin = cuts.cut_ptrs[f];
  return {cuts.cut_values.data() + begin, cuts.cut_ptrs[f + 1] - begin,
          cuts.is_categorical(static_cast<uint32_t>(f)), dense ? 0 : begin};
}

std::vector<FeatureCuts> all_feature_cuts(const HistogramCuts& cuts, uint64_t n_features,
                                          bool dense) {
  std::vector<FeatureCuts> out(n_features);
  for (uint64_t f = 0; f < n_features; ++f) out[f] = feature_cuts(cuts, f, dense);
  return out;
}

// Number of cuts <= x. The comparisons of a NaN are all false, so a NaN lands in bin 0.
inline uint32_t cuts_at_or_below(const float* cuts, uint32_t n, float x) {
  const float* first = cuts;
  uint32_t len = n;
  while (len > 1) {
    const uint32_t half = len / 2;
    // A mask instead of a conditional: the compiler would branch, and the branch is a coin flip.
    first += half & (0u - static_cast<uint32_t>(first[half - 1] <= x));
    len -= half;
  }
  return static_cast<uint32_t>(first - cuts) + (len == 1 && *first <= x ? 1 : 0);
}

inline uint32_t bin_in(const FeatureCuts& fc, float x) {
  const uint32_t last = fc.n == 0 ? 0 : fc.n - 1;
  if (fc.categorical) {
    if (!(x >= 0.0f && x < kCategoryLimit)) return 0;
    return std::min(static_cast<uint32_t>(x), last);
  }
  return std::min(cuts_at_or_below(fc.cuts, fc.n, x), last);
}

// The row index: every stored entry's bin plus its feature's base, in entry order.
template <class I>
std::vector<I> row_bins(const DMatrix& dm, std::span<const FeatureCuts> fc, bool dense) {
  const uint64_t n_features = dm.num_col();
  std::vector<I> bins(dm.num_entries());
  const auto store = [&](uint64_t k, const FeatureCuts& feature) {
    bins[k] = static_cast<I>(bin_in(feature, dm.values[k]) + feature.base);
  };
  if (dense) {
    // Entry r * F + f is cell (r, f): walk whole rows so the feature needs no division.
    parallel_for_chunks(bins.size(), n_features * kRowBlock, [&](size_t, size_t begin, size_t end) {
      for (size_t row = begin; row < end; row += n_features) {
        for (uint64_t f = 0; f < n_features; ++f) store(row + f, fc[f]);
      }
    });
  } else {
    parallel_for_chunks(dm.num_row(), kRowBlock, [&](size_t, size_t row_begin, size_t row_end) {
      for (uint64_t k = dm.row_ptr[row_begin]; k < dm.row_ptr[row_end]; ++k) {
        store(k, fc[dm.col_idx[k]]);
      }
    });
  }
  return bins;
}

uint32_t largest_bin_count(const HistogramCuts& cuts, uint64_t n_features) {
  uint32_t largest = 0;
  for (uint64_t f = 0; f < n_features; ++f) {
    largest = std::max(largest, cuts.feature_bins(static_cast<uint32_t>(f)));
  }
  return largest;
}

// Column offsets and sparse flags; the bins and row ids are left for the fill.
ColumnIndex column_layout(std::span<const uint64_t> sizes, uint64_t n_rows, double sparse_threshold,
                          uint32_t missing_bin) {
  ColumnIndex columns;
  columns.missing_bin = missing_bin;
  columns.col_ptr.assign(1, 0);
  columns.sparse_ptr.assign(1, 0);
  const double sparse_below = sparse_threshold * static_cast<double>(n_rows);
  for (const uint64_t size : sizes) {
    const bool sparse = sparse_below > static_cast<double>(size);
    columns.is_sparse.push_back(sparse);
    columns.col_ptr.push_back(columns.col_ptr.back() + (sparse ? size : n_rows));
    columns.sparse_ptr.push_back(columns.sparse_ptr.back() + (sparse ? size : 0));
  }
  columns.row_idx.assign(columns.sparse_ptr.back(), 0);
  return columns;
}

// Features per column-fill task: about two groups per thread, never fewer than 4 features.
uint64_t column_group_size(uint64_t n_features, uint64_t threads) {
  const uint64_t per_task = (n_features + 2 * threads - 1) / (2 * threads);
  return std::min(std::max<uint64_t>(n_features, 1), std::max<uint64_t>(per_task, 4));
}

// Copies every entry's local bin from the row index into its column. Each task owns a group of
// columns and walks all rows in order, so a sparse column's entries arrive in ascending rows.
template <class C, class I>
std::vector<C> fill_columns(const DMatrix& dm, bool dense, std::span<const I> index,
                            std::span<const FeatureCuts> fc, ColumnIndex& columns,
                            uint64_t group_size) {
  const uint64_t n_features = dm.num_col();
  std::vector<C> out(columns.col_ptr.back(), static_cast<C>(columns.missing_bin));
  parallel_for_chunks(n_features, group_size, [&](size_t, size_t f_begin, size_t f_end) {
    std::vector<uint64_t> seen(f_end - f_begin, 0);
    const auto put = [&](uint64_t row, uint64_t f, uint64_t k) {
      const auto bin = static_cast<C>(index[k] - fc[f].base);
      if (columns.is_sparse[f]) {
        const uint64_t at = seen[f - f_begin]++;
        out[columns.col_ptr[f] + at] = bin;
        columns.row_idx[columns.sparse_ptr[f] + at] = static_cast<uint32_t>(row);
      } else {
        out[columns.col_ptr[f] + row] = bin;
      }
    };
    for (uint64_t row = 0; row < dm.num_row(); ++row) {
      if (dense) {
        for (uint64_t f = f_begin; f < f_end; ++f) put(row, f, row * n_features + f);
        continue;
      }
      const uint64_t row_end = dm.row_ptr[row + 1];
      const auto first = dm.col_idx.begin();
      uint64_t k = std::lower_bound(first + dm.row_ptr[row], first + row_end, f_begin) - first;
      for (; k < row_end && dm.col_idx[k] < f_end; ++k) put(row, dm.col_idx[k], k);
    }
  });
  return out;
}

GHistIndex build_index(const DMatrix& dm, const HistogramCuts& cuts, double sparse_threshold,
                       uint64_t threads) {
  const uint64_t n_features = dm.num_col();
  const uint64_t n_rows = dm.num_row();
  GHistIndex gi;
  gi.dense = dm.is_dense();
  gi.n_rows = n_rows;
  const uint32_t largest = largest_bin_count(cuts, n_features);
  const std::vector<FeatureCuts> fc = all_feature_cuts(cuts, n_features, gi.dense);
  const uint64_t index_values = gi.dense ? uint64_t{largest} : uint64_t{cuts.total_bins()};
  const uint64_t column_values = gi.dense ? uint64_t{largest} : uint64_t{largest} + 1;

  // A dense matrix stores every row of every column: no need to count.
  const std::vector<uint64_t> sizes =
      gi.dense ? std::vector<uint64_t>(n_features, n_rows) : dm.column_sizes();
  const uint32_t missing_bin = gi.dense ? std::numeric_limits<uint32_t>::max() : largest;
  gi.columns = column_layout(sizes, n_rows, sparse_threshold, missing_bin);
  const uint64_t group_size = column_group_size(n_features, threads);

  // One dispatch on the two widths; everything below runs at the stored widths.
  with_bin_type(bin_width_for(index_values), [&]<class I>(std::type_identity<I>) {
    std::vector<I> index = row_bins<I>(dm, fc, gi.dense);
    gi.columns.bins =
        with_bin_type(bin_width_for(column_values), [&]<class C>(std::type_identity<C>) {
          return BinStorage(fill_columns<C, I>(dm, gi.dense, index, fc, gi.columns, group_size));
        });
    gi.index = BinStorage(std::move(index));
  });

  if (gi.dense) {
    gi.offsets.assign(cuts.cut_ptrs.begin(), cuts.cut_ptrs.begin() + n_features);
    gi.row_stride = n_features;
  } else {
    gi.row_ptr = dm.row_ptr;
  }
  gi.cuts = cuts;
  return gi;
}

}  // namespace

BinWidth bin_width_for(uint64_t n_values) {
  if (n_values <= 256) return BinWidth::U8;
  if (n_values <= 65536) return BinWidth::U16;
  return BinWidth::U32;
}

uint64_t BinStorage::width_bytes() const {
  return visit([](auto bins) { return uint64_t{sizeof(bins[0])}; });
}

uint64_t BinStorage::size() const {
  return visit([](auto bins) { return uint64_t{bins.size()}; });
}

uint32_t BinStorage::get(uint64_t i) const {
  return visit([i](auto bins) { return uint32_t{bins[i]}; });
}

BinSpan BinStorage::slice(uint64_t begin, uint64_t count) const {
  return visit([&](auto bins) { return BinSpan(bins.subspan(begin, count)); });
}

std::optional<uint32_t> ColumnIndex::get(uint32_t row, uint64_t f) const {
  if (is_sparse[f]) {
    const auto first = row_idx.begin() + sparse_ptr[f];
    const auto last = row_idx.begin() + sparse_ptr[f + 1];
    const auto above = std::upper_bound(first, last, row);
    if (above == first || *(above - 1) != row) return std::nullopt;
    return bins.get(col_ptr[f] + (above - 1 - first));
  }
  const uint32_t bin = bins.get(col_ptr[f] + row);
  if (bin == missing_bin) return std::nullopt;
  return bin;
}

std::optional<DenseColumn> ColumnIndex::dense_column(uint32_t f) const {
  if (is_sparse[f]) return std::nullopt;
  return DenseColumn{bins.slice(col_ptr[f], col_ptr[f + 1] - col_ptr[f]), missing_bin};
}

uint64_t GHistIndex::sparse_columns() const {
  return static_cast<uint64_t>(
      std::count(columns.is_sparse.begin(), columns.is_sparse.end(), true));
}

uint64_t GHistIndex::column_size_bytes() const {
  return columns.bins.width_bytes() * columns.bins.size() + 4 * columns.row_idx.size();
}

uint32_t local_bin(const HistogramCuts& cuts, uint64_t f, float x) {
  return bin_in(feature_cuts(cuts, f), x);
}

GHistIndex build_gradient_index_with(const DMatrix& dm, const HistogramCuts& cuts,
                                     double sparse_threshold) {
  if (cuts.cut_ptrs.size() != dm.num_col() + 1) {
    fatal("the cuts must have one feature per column of the matrix");
  }
  const size_t threads = num_threads();
  return pool(threads).install([&] { return build_index(dm, cuts, sparse_threshold, threads); });
}

}  // namespace kestrum
