// Looking a feature up in one sparse matrix row, with the shortcut that a full row holds
// feature f at position f; shared by the exact grower's row moves and the refresh walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/dmatrix.h"

namespace kestrum {

// The row's value of feature f, or null when the row does not store it. The search halves the
// range with conditional moves: rows walk in no useful order, so its branches would not predict.
inline const float* find_value(const RowView& row, uint32_t f, uint64_t num_col) {
  if (row.size() == num_col) return &row.values[f];
  size_t n = row.size();
  if (n == 0) return nullptr;
  const uint32_t* base = row.col_idx.data();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= f ? base + half : base;
    n -= half;
  }
  if (*base != f) return nullptr;
  return &row.values[static_cast<size_t>(base - row.col_idx.data())];
}

}  // namespace kestrum
