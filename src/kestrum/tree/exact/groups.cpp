// Regrouping moves entries with masks and cursor arithmetic instead of branches: which side a
// row takes is a coin flip to the branch predictor.
#include "kestrum/tree/exact/groups.h"

#include <algorithm>

#include "kestrum/data/fresh_array.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

// Entries a regrouping task moves at most, unless one group alone has more.
constexpr uint64_t kPieceEntries = 16384;

uint64_t left_bit(std::span<const uint64_t> bits, uint32_t row) {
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
  ranges_.resize(cols);
  on_page_ = false;
  next_ = 0;
  if (std::all_of(active.begin(), active.end(), [](uint8_t a) { return a != 0; })) {
    rows_ = page_.row_idx.data();
    values_ = page_.values.data();
    on_page_ = true;
    for (uint64_t f = 0; f < cols; ++f) {
      ranges_[f] = GroupRange{page_.col_ptr[f], page_.col_ptr[f + 1] - page_.col_ptr[f], 1};
    }
    return;
  }
  if (columns_.empty()) return;
  Entries& out = target();
  parallel_for(0, columns_.size(), [&](size_t i) {
    const uint32_t f = columns_[i];
    uint64_t w = page_.col_ptr[f];
    for (uint64_t k = page_.col_ptr[f]; k < page_.col_ptr[f + 1]; ++k) {
      const uint32_t row = page_.row_idx[k];
      out.rows[w] = row;
      out.values[w] = page_.values[k];
      w += active[row] != 0;
    }
    ranges_[f] = GroupRange{page_.col_ptr[f], w - page_.col_ptr[f], 1};
  });
  rows_ = out.rows.data();
  values_ = out.values.data();
  next_ = 1;
}

void ColumnGroups::cut_pieces(uint64_t f, uint64_t target, std::vector<GroupPiece>& out) const {
  GroupPiece piece;
  for (size_t g = 0; g < groups_; ++g) {
    const uint64_t n = group_size(f, g);
    if (piece.last > piece.first && piece.entries + n > target) {
      out.push_back(piece);
      piece = GroupPiece{g, g, 0};
    }
    piece.last = g + 1;
    piece.entries += n;
  }
  if (piece.last > piece.first) out.push_back(piece);
}

void ColumnGroups::split(std::span<const int32_t> child, std::span<const uint64_t> goes_left) {
  const uint64_t cols = page_.n_cols;
  size_t groups_out = 0;
  for (const int32_t k : child) groups_out += k >= 0 ? 2 : 0;
  on_page_ = false;
  if (columns_.empty()) {
    groups_ = groups_out;
    return;
  }
  ranges_out_.assign(cols * groups_out, GroupRange{});
  Entries& out = target();
  // Pieces of a column, not whole columns, even out the tasks once a depth has many groups.
  struct Piece {
    uint32_t f;
    GroupPiece groups;
  };
  std::vector<Piece> pieces;
  std::vector<GroupPiece> cut;
  for (const uint32_t f : columns_) {
    cut.clear();
    cut_pieces(f, kPieceEntries, cut);
    for (const GroupPiece& p : cut) pieces.push_back(Piece{f, p});
  }
  parallel_for(0, pieces.size(), [&](size_t i) {
    const uint32_t f = pieces[i].f;
    for (size_t g = pieces[i].groups.first; g < pieces[i].groups.last; ++g) {
      if (child[g] < 0) continue;
      const uint64_t begin = ranges_[f * groups_ + g].begin;
      const GroupEntries in = group(f, g);
      // In value order, left rows fill the group's positions from the first up and right rows
      // from the last down.
      uint64_t left = begin;
      uint64_t right = begin + in.size();
      for (size_t i = 0; i < in.size(); ++i) {
        const uint32_t row = in.row(i);
        const uint64_t is_left = left_bit(goes_left, row);
        // Picked by mask: g++ 12 turns a conditional into a branch here (BM_ExactTree in
        // bench/colmaker_bench.cpp).
        const uint64_t at = (right - 1) ^ (((right - 1) ^ left) & (0 - is_left));
        out.rows[at] = row;
        out.values[at] = in.value(i);
        left += is_left;
        right -= 1 - is_left;
      }
      GroupRange* const children = &ranges_out_[f * groups_out + 2 * static_cast<size_t>(child[g])];
      children[0] = GroupRange{begin, left - begin, 1};
      children[1] = GroupRange{left, begin + in.size() - left, -1};
    }
  });
  std::swap(ranges_, ranges_out_);
  groups_ = groups_out;
  rows_ = out.rows.data();
  values_ = out.values.data();
  next_ ^= 1;
}

}  // namespace kestrum
