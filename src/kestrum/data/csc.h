// Column-major copies of row ranges of a matrix, in row order for the linear booster or sorted
// by value for the exact grower, and the list of consecutive pages that covers every row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/data/dmatrix.h"

namespace kestrum {

// One column's entries of a page.
struct CscColumn {
  std::span<const uint32_t> row_idx;
  std::span<const float> values;
  size_t size() const { return row_idx.size(); }
};

struct CscPage {
  std::vector<uint64_t> col_ptr;  // n_cols + 1 entries; column f: [col_ptr[f], col_ptr[f+1])
  std::vector<uint32_t> row_idx;  // row ids counted from the matrix's first row, not the page's
  std::vector<float> values;
  uint64_t n_cols = 0;

  // Rows [begin, end) of `dm`, each column in ascending row order; empty when begin >= end.
  static CscPage build(const DMatrix& dm, uint64_t begin, uint64_t end);
  // The same page with each column in ascending value order, equal values in row order (-0 and
  // 0 are equal; NaN values, which matrices from dense input never store, come last).
  static CscPage build_sorted(const DMatrix& dm, uint64_t begin, uint64_t end);

  CscColumn column(uint64_t f) const;
  // Entries of column f over n_rows, in f32; 1.0 when n_rows is 0.
  float density(uint64_t f, uint64_t n_rows) const;

  friend bool operator==(const CscPage&, const CscPage&) = default;
};

struct CscPages {
  std::vector<CscPage> pages;  // in row order, together covering every row

  // Pages of page_rows rows (at least 1) when given and the matrix has that many rows,
  // otherwise one page of every row; a matrix without rows gives one empty page.
  static CscPages build(const DMatrix& dm, std::optional<uint64_t> page_rows, bool sorted);
};

// Every build above is sequential and runs as one task on pool(num_threads()).

}  // namespace kestrum
