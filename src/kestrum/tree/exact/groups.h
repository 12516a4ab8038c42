// Every column's entries grouped by the expanding node of their row, each group in value order,
// so that the exact scan walks one node's entries at a time with its running sums in registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/data/csc.h"
#include "kestrum/data/uninitialized_vector.h"

namespace kestrum {

// One node's entries of one column in value order: entry i is at `i * step` from the first, step
// being 1 or -1 (regrouping stores right children back to front, which saves it a pass).
struct GroupEntries {
  const uint32_t* rows;
  const float* values;
  size_t n;
  ptrdiff_t step;

  size_t size() const { return n; }
  uint32_t row(size_t i) const { return rows[static_cast<ptrdiff_t>(i) * step]; }
  float value(size_t i) const { return values[static_cast<ptrdiff_t>(i) * step]; }
};

// Groups [first, last) of one column, handled as one task; `entries` counts theirs.
struct GroupPiece {
  size_t first = 0;
  size_t last = 0;
  uint64_t entries = 0;
};

class ColumnGroups {
 public:
  // Borrows the value-sorted page for its whole life; keeps groups of the listed columns only.
  ColumnGroups(const CscPage& page, std::vector<uint32_t> columns)
      : page_(page), columns_(std::move(columns)), listed_(page.n_cols, 0) {
    for (const uint32_t f : columns_) listed_[f] = 1;
  }

  // One group per listed column: its entries whose row is active, read from the page itself
  // when every row is.
  void reset(std::span<const uint8_t> active);

  size_t num_groups() const { return groups_; }

  // Whether column f has its groups: a listed column always, any column while the one group of
  // each is the page's own column.
  bool holds(uint64_t f) const { return listed_[f] != 0 || on_page_; }

  // Column f's entries of group g (f held), ascending by value, rows in row order within equal
  // values.
  GroupEntries group(uint64_t f, size_t g) const {
    const GroupRange& r = ranges_[f * groups_ + g];
    const uint64_t first = r.step < 0 && r.size > 0 ? r.begin + r.size - 1 : r.begin;
    return GroupEntries{rows_ + first, values_ + first, r.size, r.step};
  }

  uint64_t group_size(uint64_t f, size_t g) const { return ranges_[f * groups_ + g].size; }

  // Appends column f's groups (f held) cut into consecutive pieces: a piece ends before the group
  // that would take it over `target` entries, so only a group larger than that is a piece alone.
  // Depends on the group sizes only.
  void cut_pieces(uint64_t f, uint64_t target, std::vector<GroupPiece>& out) const;

  // Replaces the groups of every listed column by their children's: group g with child[g] = k >= 0
  // becomes group 2k (its rows whose bit is set in `goes_left`, one bit per row id) and group 2k +
  // 1 (the others), both in value order; a group with child[g] = -1 is dropped. Columns run in
  // parallel.
  void split(std::span<const int32_t> child, std::span<const uint64_t> goes_left);

 private:
  struct GroupRange {
    uint64_t begin = 0;  // positions [begin, begin + size)
    uint64_t size = 0;
    ptrdiff_t step = 1;  // -1: stored back to front
  };
  struct Entries {
    UninitializedVector<uint32_t> rows;
    UninitializedVector<float> values;
  };

  // The buffer written next, sized to the page on first use.
  Entries& target();

  const CscPage& page_;
  std::vector<uint32_t> columns_;
  std::vector<uint8_t> listed_;
  bool on_page_ = false;
  // Groups of column f lie in [col_ptr[f], col_ptr[f + 1]) of the current entries, at rows_ and
  // values_: the page's arrays or one of the two buffers, which take turns. A group and its
  // children cover the same positions.
  const uint32_t* rows_ = nullptr;
  const float* values_ = nullptr;
  Entries buffers_[2];
  size_t next_ = 0;
  size_t groups_ = 0;
  std::vector<GroupRange> ranges_;  // group g of column f at f groups_ + g
  std::vector<GroupRange> ranges_out_;
};

}  // namespace kestrum
