// Every column's entries grouped by the expanding node of their row, each group in value order,
// so that the exact scan walks one node's entries at a time with its running sums in registers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/csc.h"
#include "data/fresh_array.h"

namespace kestrum {

class ColumnGroups {
 public:
  // Borrows the value-sorted page for its whole life.
  explicit ColumnGroups(const CscPage& page) : page_(page) {}

  // One group per column: its entries whose row is active, read from the page itself when every
  // row is.
  void reset(std::span<const uint8_t> active);

  size_t num_groups() const { return groups_; }

  // Column f's entries of group g, ascending by value, rows in row order within equal values.
  CscColumn group(uint64_t f, size_t g) const {
    const size_t at = 2 * (f * groups_ + g);
    const uint64_t begin = bounds_[at];
    const size_t size = bounds_[at + 1] - begin;
    return CscColumn{{rows_ + begin, size}, {values_ + begin, size}};
  }

  // Replaces the groups by their children's: group g with child[g] = k >= 0 becomes group 2k
  // (its rows whose bit is set in `goes_left`, one bit per row id) and group 2k + 1 (the others),
  // both in the order they had; a group with child[g] = -1 is dropped. Columns run in parallel.
  void split(std::span<const int32_t> child, std::span<const uint64_t> goes_left);

 private:
  struct Entries {
    UninitializedVector<uint32_t> rows;
    UninitializedVector<float> values;
  };

  // The buffer written next, sized to the page on first use.
  Entries& target();

  const CscPage& page_;
  // Groups of column f lie in [col_ptr[f], col_ptr[f + 1]) of the current entries, at rows_ and
  // values_: the page's arrays or one of the two buffers, which take turns.
  const uint32_t* rows_ = nullptr;
  const float* values_ = nullptr;
  Entries buffers_[2];
  size_t next_ = 0;
  size_t groups_ = 0;
  std::vector<uint64_t> bounds_;  // begin and end of group g of column f at 2 (f groups_ + g)
  std::vector<uint64_t> bounds_out_;
};

}  // namespace kestrum
