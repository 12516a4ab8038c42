// Builds the row-wise and column-wise bin indexes. Every parallel task owns a disjoint slice of
// the output and computes each bin by the same rule, so the result is the same for any pool size.
// Both widths are known from the cuts before any bin is computed, so bins are stored narrowed
// as they are computed and no u32 copy of the entries is ever held.
#include "kestrum/data/gradient_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/data/fresh_array.h"
#include "kestrum/data/uninitialized_vector.h"
#include "kestrum/error.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint64_t kRowBlock = 8192;
constexpr float kCategoryLimit = 16777216.0f;

// Number of cuts <= x. The comparisons of a NaN are all false, so a NaN lands in bin 0.
inline uint32_t cuts_at_or_below(const float* cuts, uint32_t n, float x) {
  const float* first = cuts;
  uint32_t len = n;
  while (len > 1) {
    const uint32_t half = len / 2;
    // A mask instead of a conditional: g++ 12 would branch, and the branch is a coin flip
    // (BM_BuildGradientIndex in bench/gradient_index_bench.cpp).
    first += half & (0u - static_cast<uint32_t>(first[half - 1] <= x));
    len -= half;
  }
  return static_cast<uint32_t>(first - cuts) + (len == 1 && *first <= x ? 1 : 0);
}

// A numerical feature's bin without a full binary search. Uniform buckets split the range from
// the first cut to the last one that counts (the last cut only ever caps, so it is left out);
// the bucket of a value is a monotone function of it, computed the same way for the cuts, so only
// the cuts sharing a value's bucket need a compare. Built for sorted, finite ends only.
class CutLookup {
 public:
  static std::optional<CutLookup> build(std::span<const float> cuts) {
    if (cuts.size() < 2 || cuts.size() - 1 > std::numeric_limits<uint16_t>::max()) return {};
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (!(cuts[i] <= cuts[i + 1])) return {};
    }
    const std::span<const float> counted = cuts.first(cuts.size() - 1);
    if (!std::isfinite(counted.front()) || !std::isfinite(counted.back())) return {};
    return CutLookup(counted);
  }

  static constexpr uint32_t kScan = 1;

  // The lookup's arrays and constants by value: a loop that stores bins through a byte pointer
  // would otherwise have to reload every member after every store.
  struct View {
    const float* cuts;
    const uint16_t* first;
    float low;
    float high;
    uint32_t counted;
    uint32_t last_bucket;
    double scale;

    uint32_t bucket(float x) const {
      const double position = (double{x} - double{low}) * scale;
      return std::min(static_cast<uint32_t>(position), last_bucket);
    }

    // Equals the capped count of cuts <= x for every x, NaN and infinities included.
    uint32_t bin(float x) const {
      if (!(x >= low)) return 0;
      if (x >= high) return counted;
      const uint32_t b = bucket(x);
      const uint32_t begin = first[b];
      const uint32_t width = first[b + 1] - begin;
      const float* bucket_cuts = cuts + begin;
      if (width > kScan) return begin + cuts_at_or_below(bucket_cuts, width, x);
      // Cuts past the bucket, padding included, are all above x.
      uint32_t bin = begin;
      for (uint32_t j = 0; j < kScan; ++j) bin += bucket_cuts[j] <= x ? 1 : 0;
      return bin;
    }
  };

  View view() const {
    return {cuts_.data(), first_.data(), low_, high_, counted_, last_bucket_, scale_};
  }

 private:
  static constexpr uint32_t kBucketsPerCut = 4;

  explicit CutLookup(std::span<const float> counted)
      : cuts_(counted.begin(), counted.end()),
        first_(kBucketsPerCut * counted.size() + 1, 0),
        low_(counted.front()),
        high_(counted.back()),
        counted_(static_cast<uint32_t>(counted.size())) {
    const auto buckets = static_cast<uint32_t>(first_.size() - 1);
    // Equal ends leave no value between them: every value takes one of the two tests above.
    scale_ = high_ > low_ ? buckets / (double{high_} - double{low_}) : 0.0;
    last_bucket_ = buckets - 1;
    for (const float cut : counted) ++first_[view().bucket(cut) + 1];
    for (uint32_t b = 0; b < buckets; ++b) first_[b + 1] += first_[b];
    cuts_.resize(counted.size() + kScan, high_);
  }

  std::vector<float> cuts_;      // the counted cuts, then kScan copies of the last
  std::vector<uint16_t> first_;  // first_[b]: number of cuts in the buckets below b
  float low_;
  float high_;
  uint32_t counted_;
  double scale_ = 0.0;
  uint32_t last_bucket_ = 0;
};

// One feature's cuts, looked up once per build instead of once per value. `base` is what the row
// index adds to a local bin: 0 when the matrix is dense, the feature's first global bin otherwise.
struct FeatureCuts {
  const float* cuts;
  uint32_t n;
  bool categorical;
  uint32_t base;
  std::optional<CutLookup::View> lookup;  // set for the numerical features it can serve
};

inline uint32_t bin_in(const FeatureCuts& fc, float x) {
  const uint32_t last = fc.n == 0 ? 0 : fc.n - 1;
  if (fc.categorical) {
    if (!(x >= 0.0f && x < kCategoryLimit)) return 0;
    return std::min(static_cast<uint32_t>(x), last);
  }
  return std::min(cuts_at_or_below(fc.cuts, fc.n, x), last);
}

inline uint32_t fast_bin_in(const FeatureCuts& fc, float x) {
  return fc.lookup ? fc.lookup->bin(x) : bin_in(fc, x);
}

FeatureCuts feature_cuts(const HistogramCuts& cuts, uint64_t f, bool dense = true) {
  const uint32_t begin = cuts.cut_ptrs[f];
  return {cuts.cut_values.data() + begin, cuts.cut_ptrs[f + 1] - begin,
          cuts.is_categorical(static_cast<uint32_t>(f)), dense ? 0 : begin, std::nullopt};
}

std::vector<FeatureCuts> all_feature_cuts(const HistogramCuts& cuts, uint64_t n_features,
                                          bool dense) {
  std::vector<FeatureCuts> out(n_features);
  for (uint64_t f = 0; f < n_features; ++f) out[f] = feature_cuts(cuts, f, dense);
  return out;
}

// Rows per tile of the dense row index: a tile's cells stay in the first-level cache while its
// features are binned one after another.
constexpr uint64_t kTileRows = 128;

// Bins `count` cells of one feature spaced `stride` apart, storing each at the same place in
// `out`. The feature is copied in, so its cuts stay in registers across the byte-wide stores.
template <class I>
void bin_down_column(const FeatureCuts feature, const float* values, I* out, uint64_t stride,
                     uint64_t count) {
  if (feature.lookup) {
    const CutLookup::View lookup = *feature.lookup;
    for (uint64_t i = 0; i < count; ++i) {
      out[i * stride] = static_cast<I>(lookup.bin(values[i * stride]) + feature.base);
    }
    return;
  }
  for (uint64_t i = 0; i < count; ++i) {
    out[i * stride] = static_cast<I>(bin_in(feature, values[i * stride]) + feature.base);
  }
}

// The row index: every stored entry's bin plus its feature's base, in entry order.
template <class I>
UninitializedVector<I> row_bins(const DMatrix& dm, std::span<const FeatureCuts> fc, bool dense) {
  const uint64_t n_features = dm.num_col();
  // Every entry is written below.
  UninitializedVector<I> bins;
  resize_fresh(bins, dm.num_entries());
  const auto store = [&](uint64_t k, const FeatureCuts& feature) {
    bins[k] = static_cast<I>(fast_bin_in(feature, dm.values[k]) + feature.base);
  };
  if (dense) {
    // Entry r * F + f is cell (r, f). A tile of rows is binned feature by feature, so each
    // feature's cuts stay in registers and cache while its cells are read down the tile.
    parallel_for_chunks(dm.num_row(), kRowBlock, [&](size_t, size_t row_begin, size_t row_end) {
      for (size_t tile = row_begin; tile < row_end; tile += kTileRows) {
        const size_t rows = std::min<size_t>(kTileRows, row_end - tile);
        for (uint64_t f = 0; f < n_features; ++f) {
          const uint64_t first = tile * n_features + f;
          bin_down_column(fc[f], dm.values.data() + first, bins.data() + first, n_features, rows);
        }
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

std::vector<std::optional<CutLookup>> build_lookups(std::span<const FeatureCuts> fc) {
  std::vector<std::optional<CutLookup>> lookups(fc.size());
  for (size_t f = 0; f < fc.size(); ++f) {
    if (!fc[f].categorical) lookups[f] = CutLookup::build({fc[f].cuts, fc[f].n});
  }
  return lookups;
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
  const uint64_t per_task = ceil_div(n_features, 2 * threads);
  return std::min(std::max<uint64_t>(n_features, 1), std::max<uint64_t>(per_task, 4));
}

// Where one column's bins go during the fill: the row's own slot for a densely stored column,
// the next free slot and a row id beside it for a sparse one.
template <class C>
struct ColumnSink {
  C* bins;
  uint32_t* rows;  // null for a densely stored column
  uint32_t base;   // taken off the row index's bin to make it feature-local
  uint64_t seen = 0;

  void put(uint64_t row, uint32_t bin) {
    const auto local = static_cast<C>(bin - base);
    if (rows == nullptr) {
      bins[row] = local;
      return;
    }
    bins[seen] = local;
    rows[seen++] = static_cast<uint32_t>(row);
  }
};

// A column's sink as it starts at `first_entry`: the place of a sparse column's first entry
// taken from the rows before the fill's own.
template <class C>
ColumnSink<C> column_sink(ColumnIndex& columns, std::span<C> out, uint32_t base, uint64_t f,
                          uint64_t first_entry) {
  if (!columns.is_sparse[f]) return {out.data() + columns.col_ptr[f], nullptr, base, 0};
  return {out.data() + columns.col_ptr[f], columns.row_idx.data() + columns.sparse_ptr[f], base,
          first_entry};
}

// The dense fill: each task owns a group of columns and walks all rows of the row index in order.
template <class C, class I>
void fill_dense_columns(const DMatrix& dm, std::span<const I> index,
                        std::span<const FeatureCuts> fc, ColumnIndex& columns, uint64_t group_size,
                        std::span<C> out) {
  const uint64_t n_features = dm.num_col();
  parallel_for_chunks(n_features, group_size, [&](size_t, size_t f_begin, size_t f_end) {
    std::vector<ColumnSink<C>> sinks;
    for (uint64_t f = f_begin; f < f_end; ++f) {
      sinks.push_back(column_sink(columns, out, fc[f].base, f, 0));
    }
    const I* row_bins = index.data() + f_begin;
    for (uint64_t row = 0; row < dm.num_row(); ++row, row_bins += n_features) {
      for (uint64_t j = 0; j < sinks.size(); ++j) sinks[j].put(row, row_bins[j]);
    }
  });
}

// The fill of a matrix with missing cells, block of rows by block of rows. Every block first
// counts its entries per column, so each knows where its share of a sparse column starts; the
// blocks then fill in parallel, every column still in ascending rows, each reading its rows once.
template <class C, class I>
void fill_columns_by_row_blocks(const DMatrix& dm, std::span<const I> index,
                                std::span<const FeatureCuts> fc, ColumnIndex& columns,
                                std::span<C> out) {
  const uint64_t n_features = dm.num_col();
  const uint64_t n_rows = dm.num_row();
  const uint64_t blocks = ceil_div(n_rows, kRowBlock);
  // starts[b * F + f]: entries of column f in the blocks before b.
  std::vector<uint64_t> starts(blocks * n_features, 0);
  parallel_for_chunks(n_rows, kRowBlock, [&](size_t block, size_t row_begin, size_t row_end) {
    uint64_t* count = starts.data() + block * n_features;
    for (uint64_t k = dm.row_ptr[row_begin]; k < dm.row_ptr[row_end]; ++k) ++count[dm.col_idx[k]];
  });
  for (uint64_t f = 0; f < n_features; ++f) {
    uint64_t before = 0;
    for (uint64_t b = 0; b < blocks; ++b)
      before += std::exchange(starts[b * n_features + f], before);
  }
  parallel_for_chunks(n_rows, kRowBlock, [&](size_t block, size_t row_begin, size_t row_end) {
    std::vector<ColumnSink<C>> sinks;
    for (uint64_t f = 0; f < n_features; ++f) {
      sinks.push_back(column_sink(columns, out, fc[f].base, f, starts[block * n_features + f]));
      if (!columns.is_sparse[f]) {
        C* bins = sinks.back().bins;
        std::fill(bins + row_begin, bins + row_end, static_cast<C>(columns.missing_bin));
      }
    }
    for (uint64_t row = row_begin; row < row_end; ++row) {
      for (uint64_t k = dm.row_ptr[row]; k < dm.row_ptr[row + 1]; ++k) {
        sinks[dm.col_idx[k]].put(row, index[k]);
      }
    }
  });
}

// Copies every entry's local bin from the row index into its column.
template <class C, class I>
UninitializedVector<C> fill_columns(const DMatrix& dm, bool dense, std::span<const I> index,
                                    std::span<const FeatureCuts> fc, ColumnIndex& columns,
                                    uint64_t group_size) {
  // Every slot is written by the fill: a dense matrix has every cell, and the row blocks of any
  // other matrix mark their rows missing in the densely stored columns first.
  UninitializedVector<C> out;
  resize_fresh(out, columns.col_ptr.back());
  // Without rows the index has no storage to point into, and nothing to fill.
  if (dm.num_row() == 0) return out;
  if (dense) {
    fill_dense_columns<C, I>(dm, index, fc, columns, group_size, out);
  } else {
    fill_columns_by_row_blocks<C, I>(dm, index, fc, columns, out);
  }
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
  std::vector<FeatureCuts> fc = all_feature_cuts(cuts, n_features, gi.dense);
  const std::vector<std::optional<CutLookup>> lookups = build_lookups(fc);
  for (uint64_t f = 0; f < n_features; ++f) {
    if (lookups[f]) fc[f].lookup = lookups[f]->view();
  }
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
    UninitializedVector<I> index = row_bins<I>(dm, fc, gi.dense);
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
