// Regrouping moves entries with unconditional stores and cursor arithmetic: which side a row
// takes is a coin flip to the branch predictor.
#include "tree/colmaker_groups.h"

#include <algorithm>

#include "threading.h"

namespace kestrum {
namespace {

bool left_bit(std::span<const uint64_t> bits, uint32_t row) {
  return (bits[row >> 6] >> (row & 63)) & 1;
}

}  // namespace

ColumnGroups::Entries& ColumnGroups::target() {
  Entries& out = buffers_[next_];
  if (out.rows.size() != page_.row_idx.size()) {
    resize_fresh(out.rows, page_.row_idx.size());
    resize_fresh(out.values, page_.values.size());
  }
  return out;
}

void ColumnGroups::reset(std::span<const uint8_t> active) {
  const uint64_t cols = page_.n_cols;
  groups_ = 1;
  bounds_.resize(2 * cols);
  next_ = 0;
  if (std::all_of(active.begin(), active.end(), [](uint8_t a) { return a != 0; })) {
    rows_ = page_.row_idx.data();
    values_ = page_.values.data();
    for (uint64_t f = 0; f < cols; ++f) {
      bounds_[2 * f] = page_.col_ptr[f];
      bounds_[2 * f + 1] = page_.col_ptr[f + 1];
    }
    return;
  }
  Entries& out = target();
  parallel_for(0, cols, [&](size_t f) {
    uint64_t w = page_.col_ptr[f];
    bounds_[2 * f] = w;
    for (uint64_t k = page_.col_ptr[f]; k < page_.col_ptr[f + 1]; ++k) {
      const uint32_t row = page_.row_idx[k];
      out.rows[w] = row;
      out.values[w] = page_.values[k];
      w += active[row] != 0;
    }
    bounds_[2 * f + 1] = w;
  });
  rows_ = out.rows.data();
  values_ = out.values.data();
  next_ = 1;
}

void ColumnGroups::split(std::span<const int32_t> child, std::span<const uint64_t> goes_left) {
  const uint64_t cols = page_.n_cols;
  size_t groups_out = 0;
  for (const int32_t k : child) groups_out += k >= 0 ? 2 : 0;
  bounds_out_.assign(2 * cols * groups_out, 0);
  Entries& out = target();
  parallel_for(0, cols, [&](size_t f) {
    for (size_t g = 0; g < groups_; ++g) {
      if (child[g] < 0) continue;
      const uint64_t begin = bounds_[2 * (f * groups_ + g)];
      const uint64_t end = bounds_[2 * (f * groups_ + g) + 1];
      // Left rows fill the range from its start, right rows from its end, so every entry is
      // stored at both cursors and only the one of its side moves on; the right run comes out
      // reversed and is turned round afterwards.
      uint64_t left = begin;
      uint64_t right = end;
      for (uint64_t k = begin; k < end; ++k) {
        const uint32_t row = rows_[k];
        const float value = values_[k];
        const bool is_left = left_bit(goes_left, row);
        out.rows[left] = row;
        out.values[left] = value;
        out.rows[right - 1] = row;
        out.values[right - 1] = value;
        left += is_left;
        right -= !is_left;
      }
      std::reverse(out.rows.begin() + left, out.rows.begin() + end);
      std::reverse(out.values.begin() + left, out.values.begin() + end);
      const size_t at = 2 * (f * groups_out + 2 * static_cast<size_t>(child[g]));
      bounds_out_[at] = begin;
      bounds_out_[at + 1] = left;
      bounds_out_[at + 2] = left;
      bounds_out_[at + 3] = end;
    }
  });
  std::swap(bounds_, bounds_out_);
  groups_ = groups_out;
  rows_ = out.rows.data();
  values_ = out.values.data();
  next_ ^= 1;
}

}  // namespace kestrum
