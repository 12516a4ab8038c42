// Stable partitions of node row ranges. Every row's side is decided once into a byte; a scatter
// pass then places the rows from prefix sums of per-chunk left counts, so the arrangement depends
// only on the data, never on how chunks were scheduled.
#include "tree/hist/partitioner.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <variant>

#include "error.h"
#include "threading.h"

namespace kestrum {
namespace {

// Decisions of a densely stored numerical column, one loop per bin width. Without a missing
// marker (the matrix stores every cell) the marker test is compiled out.
template <class Bin, bool kHasMissing>
uint64_t dense_numeric_decisions(const Bin* bins, const uint32_t* rows, uint8_t* decisions,
                                 uint64_t n, int64_t split_bin, uint32_t missing,
                                 bool default_left) {
  uint64_t left = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const Bin bin = bins[rows[i]];
    bool goes = split_bin >= static_cast<int64_t>(bin);
    if constexpr (kHasMissing) {
      // Missing cells are scattered: a select by mask, not a branch.
      const bool absent = bin == missing;
      goes = (goes && !absent) | (default_left && absent);
    }
    decisions[i] = static_cast<uint8_t>(goes);
    left += goes;
  }
  return left;
}

// Writes the decision of rows[0, n) and returns how many go left.
uint64_t decide(const SplitTask& task, const ColumnIndex& columns, const uint32_t* rows,
                uint8_t* decisions, uint64_t n) {
  if (task.cat_bits.empty()) {
    if (const auto column = columns.dense_column(task.fid)) {
      return std::visit(
          [&](auto bins) {
            if (column->missing_bin == std::numeric_limits<uint32_t>::max()) {
              return dense_numeric_decisions<typename decltype(bins)::value_type, false>(
                  bins.data(), rows, decisions, n, task.split_bin, column->missing_bin,
                  task.default_left);
            }
            return dense_numeric_decisions<typename decltype(bins)::value_type, true>(
                bins.data(), rows, decisions, n, task.split_bin, column->missing_bin,
                task.default_left);
          },
          column->bins);
    }
  }
  uint64_t left = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const bool goes = goes_left(rows[i], task, columns);
    decisions[i] = static_cast<uint8_t>(goes);
    left += goes;
  }
  return left;
}

// Copies each row to the next position of its side, out[left++] or out[right++], keeping the
// rows' order on both sides. The side is a coin flip per row, so the position is selected with a
// mask instead of a branch.
void scatter(const uint32_t* rows, const uint8_t* decisions, uint64_t n, uint32_t* out,
             uint64_t left, uint64_t right) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t d = decisions[i];
    const uint64_t mask = 0 - d;
    out[(left & mask) | (right & ~mask)] = rows[i];
    left += d;
    right += 1 - d;
  }
}

uint64_t chunks_of(uint64_t n) {
  return (n + Partitioner::kChunkRows - 1) / Partitioner::kChunkRows;
}

}  // namespace

int64_t split_bin_of(const HistogramCuts& cuts, uint32_t fid, float split_cond) {
  const uint32_t begin = cuts.cut_ptrs[fid];
  for (uint32_t i = cuts.cut_ptrs[fid + 1]; i > begin; --i) {
    if (cuts.cut_values[i - 1] == split_cond) return static_cast<int64_t>(i - 1 - begin);
  }
  return -1;
}

bool goes_left(uint32_t row, const SplitTask& task, const ColumnIndex& columns) {
  const std::optional<uint32_t> bin = columns.get(row, task.fid);
  if (!bin) return task.default_left;
  if (task.cat_bits.empty()) return task.split_bin >= static_cast<int64_t>(*bin);
  const uint32_t word = *bin / 32;
  if (word >= task.cat_bits.size()) return true;
  return ((task.cat_bits[word] >> (*bin % 32)) & 1u) == 0;
}

Partitioner::Partitioner(uint64_t n_rows)
    : rows_(n_rows),
      scratch_(std::make_unique_for_overwrite<uint32_t[]>(n_rows)),
      decisions_(std::make_unique_for_overwrite<uint8_t[]>(n_rows)) {
  reset();
}

void Partitioner::reset() {
  std::iota(rows_.begin(), rows_.end(), uint32_t{0});
  ranges_.assign(1, RowRange{0, rows_.size()});
}

std::span<const uint32_t> Partitioner::node_rows(uint64_t nid) const {
  const std::optional<RowRange> r = range(nid);
  if (!r) return {};
  return std::span(rows_).subspan(r->begin, r->size());
}

uint64_t Partitioner::partition_sequential(const SplitTask& task, const Slot& slot,
                                           const ColumnIndex& cols) {
  const uint64_t n = slot.end - slot.begin;
  uint32_t* rows = rows_.data() + slot.begin;
  uint8_t* decisions = decisions_.get() + slot.begin;
  uint32_t* out = scratch_.get() + slot.begin;
  const uint64_t n_left = decide(task, cols, rows, decisions, n);
  scatter(rows, decisions, n, out, 0, n_left);
  std::copy(out, out + n, rows);
  return n_left;
}

uint64_t Partitioner::partition_blocked(const SplitTask& task, const Slot& slot,
                                        const ColumnIndex& cols) {
  const uint64_t n = slot.end - slot.begin;
  uint32_t* rows = rows_.data() + slot.begin;
  uint8_t* decisions = decisions_.get() + slot.begin;
  uint32_t* out = scratch_.get() + slot.begin;
  uint32_t* chunk_left = chunk_left_.data() + slot.first_chunk;
  const uint64_t chunks = chunks_of(n);

  parallel_for_chunks(n, kChunkRows, [&](size_t c, size_t begin, size_t end) {
    chunk_left[c] =
        static_cast<uint32_t>(decide(task, cols, rows + begin, decisions + begin, end - begin));
  });
  // Exclusive prefix sums: chunk c's left rows start at chunk_left[c]; its right rows follow the
  // right rows of the earlier chunks, which are full chunks minus their left rows.
  uint64_t total = 0;
  for (uint64_t c = 0; c < chunks; ++c) {
    const uint32_t count = chunk_left[c];
    chunk_left[c] = static_cast<uint32_t>(total);
    total += count;
  }
  parallel_for_chunks(n, kChunkRows, [&](size_t c, size_t begin, size_t end) {
    const uint64_t left_before = chunk_left[c];
    scatter(rows + begin, decisions + begin, end - begin, out, left_before,
            total + (begin - left_before));
  });
  parallel_for_chunks(n, kChunkRows, [&](size_t, size_t begin, size_t end) {
    std::copy(out + begin, out + end, rows + begin);
  });
  return total;
}

void Partitioner::split_all(std::span<const SplitTask> tasks, const GHistIndex& gidx) {
  slots_.clear();
  for (uint64_t i = 0; i < tasks.size(); ++i) {
    const std::optional<RowRange> r = range(tasks[i].nid);
    if (!r) fatal("splitting a node with no rows");
    slots_.push_back({r->begin, r->end, i, 0});
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.begin < b.begin; });
  for (uint64_t i = 1; i < slots_.size(); ++i) {
    if (slots_[i].begin < slots_[i - 1].end) fatal("each task appears once");
  }
  uint64_t chunk_total = 0;
  for (Slot& slot : slots_) {
    slot.first_chunk = chunk_total;
    if (slot.end - slot.begin >= kBlockedFrom) chunk_total += chunks_of(slot.end - slot.begin);
  }
  if (chunk_left_.size() < chunk_total) chunk_left_.resize(chunk_total);
  left_counts_.assign(tasks.size(), ~uint64_t{0});

  const ColumnIndex& cols = gidx.columns;
  parallel_for(0, slots_.size(), [&](size_t i) {
    const Slot& slot = slots_[i];
    const SplitTask& task = tasks[slot.task];
    left_counts_[slot.task] = slot.end - slot.begin >= kBlockedFrom
                                  ? partition_blocked(task, slot, cols)
                                  : partition_sequential(task, slot, cols);
  });

  for (uint64_t i = 0; i < tasks.size(); ++i) {
    const SplitTask& task = tasks[i];
    const uint64_t needed = std::max(task.left, task.right) + 1;
    if (ranges_.size() < needed) ranges_.resize(needed);
    if (!ranges_[task.nid]) fatal("checked above");
    const RowRange parent = *ranges_[task.nid];
    ranges_[task.nid].reset();
    const uint64_t split = parent.begin + left_counts_[i];
    ranges_[task.left] = RowRange{parent.begin, split};
    ranges_[task.right] = RowRange{split, parent.end};
  }
}

}  // namespace kestrum
