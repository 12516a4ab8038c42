// The binned training matrix of the histogram methods: every stored value replaced by its bin,
// held row-wise for histogram building and column-wise for the row partitioner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/data/cuts.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/uninitialized_vector.h"

namespace kestrum {

// Bin widths in the order of BinStorage's alternatives.
enum class BinWidth : uint8_t { U8, U16, U32 };

// The smallest width that holds the values 0 .. n_values - 1.
BinWidth bin_width_for(uint64_t n_values);

// Calls `f(std::type_identity<T>{})` with T the unsigned type of `width`: the one dispatch point
// in front of a loop templated on the bin type.
template <class F>
decltype(auto) with_bin_type(BinWidth width, F&& f) {
  switch (width) {
    case BinWidth::U8:
      return std::forward<F>(f)(std::type_identity<uint8_t>{});
    case BinWidth::U16:
      return std::forward<F>(f)(std::type_identity<uint16_t>{});
    case BinWidth::U32:
      break;
  }
  return std::forward<F>(f)(std::type_identity<uint32_t>{});
}

// A slice of bins at their stored width.
using BinSpan =
    std::variant<std::span<const uint8_t>, std::span<const uint16_t>, std::span<const uint32_t>>;

// An array of bins packed at 8, 16 or 32 bits.
class BinStorage {
 public:
  using Data = std::variant<UninitializedVector<uint8_t>, UninitializedVector<uint16_t>,
                            UninitializedVector<uint32_t>>;

  BinStorage() = default;
  template <class T>
  explicit BinStorage(UninitializedVector<T> bins) : data_(std::move(bins)) {}

  BinWidth width() const { return static_cast<BinWidth>(data_.index()); }
  uint64_t width_bytes() const;
  uint64_t size() const;
  // Element i widened to u32.
  uint32_t get(uint64_t i) const;
  // Elements [begin, begin + count) at their stored width.
  BinSpan slice(uint64_t begin, uint64_t count) const;
  // Calls `f(std::span<const T>)` over the whole array at its stored width.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& bins) { return f(std::span(bins)); }, data_);
  }

  friend bool operator==(const BinStorage&, const BinStorage&) = default;

 private:
  Data data_;
};

// A densely stored column: one bin per row, `missing_bin` where the row has no value.
struct DenseColumn {
  BinSpan bins;
  uint32_t missing_bin;
};

// Column-major feature-local bins. Columns with few values are stored sparse (bins with row
// ids, ascending rows); the others hold one bin per row.
struct ColumnIndex {
  BinStorage bins;                   // all columns, column after column
  std::vector<uint64_t> col_ptr;     // column f: bins[col_ptr[f], col_ptr[f+1])
  std::vector<uint32_t> row_idx;     // row ids of the sparse columns' entries
  std::vector<uint64_t> sparse_ptr;  // column f: row_idx[sparse_ptr[f], sparse_ptr[f+1])
  std::vector<bool> is_sparse;
  // The largest u32 when the matrix is dense, else the largest bin count of any feature.
  uint32_t missing_bin = 0;

  // Bin of (row, f); none when the row has no value in f.
  std::optional<uint32_t> get(uint32_t row, uint64_t f) const;
  // The bins of a densely stored column; none for a sparse column.
  std::optional<DenseColumn> dense_column(uint32_t f) const;

  friend bool operator==(const ColumnIndex&, const ColumnIndex&) = default;
};

struct GHistIndex {
  // Dense: feature-local bins row-major (entry r * F + f). Otherwise: global bin ids, one per
  // stored entry in the matrix's entry order.
  BinStorage index;
  ColumnIndex columns;
  std::vector<uint64_t> row_ptr;  // the matrix's row offsets when not dense; empty when dense
  std::vector<uint32_t> offsets;  // first global bin of each feature when dense; empty otherwise
  HistogramCuts cuts;
  uint64_t row_stride = 0;  // F when dense, 0 otherwise
  uint64_t n_rows = 0;
  bool dense = false;

  uint64_t sparse_columns() const;
  // Bytes of the column bins at their width plus 4 per sparse row id.
  uint64_t column_size_bytes() const;

  friend bool operator==(const GHistIndex&, const GHistIndex&) = default;
};

// The feature-local bin of x: for a numerical feature the number of cuts <= x, capped at the
// last bin (NaN gives 0); for a categorical feature the code truncated and capped at the last
// bin, 0 for NaN, negative codes and codes >= 16777216.
uint32_t local_bin(const HistogramCuts& cuts, uint64_t f, float x);

// Bins `dm` under `cuts`, which must have one feature per column of `dm`. A column is stored
// sparse when sparse_threshold * num_row > its number of values. Runs on pool(num_threads());
// the result does not depend on the thread count.
GHistIndex build_gradient_index_with(const DMatrix& dm, const HistogramCuts& cuts,
                                     double sparse_threshold);

}  // namespace kestrum
