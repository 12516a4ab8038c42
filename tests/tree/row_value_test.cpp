// Looking features up in matrix rows: full rows by position, sparse rows of every length from 0
// to 9 against a plain scan, for ids below, between, on and above the stored ones.
#include "kestrum/tree/row_value.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum {
namespace {

// The plain scan the look-up must agree with.
const float* scan_for(const RowView& row, uint32_t f) {
  for (size_t k = 0; k < row.size(); ++k) {
    if (row.col_idx[k] == f) return &row.values[k];
  }
  return nullptr;
}

TEST(FindValue, FullRowsAreIndexedByFeature) {
  const std::vector<uint32_t> cols = {0, 1, 2, 3};
  const std::vector<float> vals = {5, 6, 7, 8};
  const RowView row{cols, vals};
  for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(find_value(row, f, 4), &vals[f]) << f;
}

TEST(FindValue, SparseRowsAgreeWithAPlainScan) {
  // Row of length n stores the odd ids 1, 3, ..., 2n - 1 of a 2n + 2 column matrix, so every
  // even id is absent: before the first, between two, and after the last.
  for (size_t n = 0; n <= 9; ++n) {
    std::vector<uint32_t> cols;
    std::vector<float> vals;
    for (size_t k = 0; k < n; ++k) {
      cols.push_back(static_cast<uint32_t>(2 * k + 1));
      vals.push_back(static_cast<float>(k));
    }
    const RowView row{cols, vals};
    const uint64_t num_col = 2 * n + 2;
    for (uint32_t f = 0; f < num_col; ++f) {
      EXPECT_EQ(find_value(row, f, num_col), scan_for(row, f)) << "length " << n << ", id " << f;
    }
  }
}

}  // namespace
}  // namespace kestrum
