// Looking a feature up in one sparse matrix row, with the shortcut that a full row holds
// feature f at position f, and prefetching that look-up; shared by the exact grower's row moves
// and the refresh walk.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kestrum/data/dmatrix.h"

namespace kestrum {

// The row's value of feature f, or null when the row does not store it; f must be below num_col.
inline const float* find_value(const RowView& row, uint32_t f, uint64_t num_col) {
  if (row.size() == num_col) return &row.values[f];
  const auto it = std::lower_bound(row.col_idx.begin(), row.col_idx.end(), f);
  if (it == row.col_idx.end() || *it != f) return nullptr;
  return &row.values[static_cast<size_t>(it - row.col_idx.begin())];
}

// Starts loading the line of the row's values where f sits when the row is full, close to it
// when the row is sparse.
inline void prefetch_value(const RowView& row, uint32_t f) {
  const size_t n = row.size();
  if (n == 0) return;
  __builtin_prefetch(row.values.data() + std::min<size_t>(f, n - 1));
}

}  // namespace kestrum
