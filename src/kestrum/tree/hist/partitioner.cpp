// Stable partitions of node row ranges. A run of rows is split into scratch, left rows from the
// front and right rows from the back; the two parts are then copied into place, the right one
// reversed. A big node is split in chunks whose places come from prefix sums of their left
// counts, so the arrangement depends only on the data, never on how chunks were scheduled. A
// densely stored numerical column of 8- or 16-bit bins is split sixteen rows at a time at the
// AVX-512 kernel level, into the same arrangement.
#include "kestrum/tree/hist/partitioner.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <variant>

#include "kestrum/algorithm.h"
#include "kestrum/error.h"
#include "kestrum/simd_level.h"

namespace kestrum {
namespace {

// Moves rows[0, n) into out[0, n): left rows in order from the front, right rows in reverse
// order from the back; returns the left count. The side is a coin flip per row, so the position
// is selected with a mask instead of a branch.
template <class GoesLeft>
uint64_t split_into(const uint32_t* rows, uint64_t n, uint32_t* out, GoesLeft&& goes) {
  uint64_t left = 0;
  uint64_t right = n - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t row = rows[i];
    const uint64_t d = goes(row) ? 1 : 0;
    const uint64_t mask = 0 - d;
    out[(left & mask) | (right & ~mask)] = row;
    left += d;
    right -= 1 - d;
  }
  return left;
}

// Whether a row whose cell holds `bin` goes left under a split of a densely stored numerical
// column. Without a missing marker (the matrix stores every cell) the marker test is compiled out.
template <bool kHasMissing>
bool dense_goes_left(uint32_t bin, int64_t split_bin, uint32_t missing, bool default_left) {
  bool goes = split_bin >= static_cast<int64_t>(bin);
  if constexpr (kHasMissing) {
    // Missing cells are scattered: a select by mask, not a branch.
    const bool absent = bin == missing;
    goes = (goes && !absent) | (default_left && absent);
  }
  return goes;
}

#if defined(__x86_64__) || defined(__i386__)
// dense_goes_left of sixteen bins at once.
template <bool kHasMissing>
__attribute__((target("avx512f"), always_inline)) inline __mmask16 dense_sides_avx512(
    __m512i bins, __m512i split_bin, __m512i missing, bool default_left) {
  __mmask16 goes = _mm512_cmpge_epi32_mask(split_bin, bins);
  if constexpr (kHasMissing) {
    const __mmask16 absent = _mm512_cmpeq_epi32_mask(bins, missing);
    goes = static_cast<__mmask16>((goes & ~absent) | (default_left ? absent : 0));
  }
  return goes;
}

// The same split sixteen rows at a time: their bins gathered, the sides decided at once and each
// side's rows compressed into place, the right ones reversed, so the layout is split_into's. A
// lane's gather reads four bytes from its bin on, so the group is split one row at a time when one
// of its rows lies too close to the end of the column.
template <class Bin, bool kHasMissing>
__attribute__((target("avx512f"))) uint64_t dense_numeric_avx512(std::span<const Bin> bins,
                                                                 const uint32_t* rows, uint64_t n,
                                                                 uint32_t* out, int64_t split_bin,
                                                                 uint32_t missing,
                                                                 bool default_left) {
  constexpr uint32_t kLanes = 16;
  constexpr uint64_t kTail = 4 / sizeof(Bin) - 1;  // last rows whose gather would pass the end
  const uint64_t safe = bins.size() > kTail ? bins.size() - kTail : 0;
  const __m512i below = _mm512_set1_epi32(static_cast<int32_t>(
      std::min<uint64_t>(safe, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))));
  const __m512i width_mask = _mm512_set1_epi32(std::numeric_limits<Bin>::max());
  const __m512i split = _mm512_set1_epi32(static_cast<int32_t>(split_bin));
  const __m512i marker = _mm512_set1_epi32(static_cast<int32_t>(missing));
  const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  uint64_t left = 0;
  uint64_t right = n;
  const auto split_one = [&](uint32_t row) {
    if (dense_goes_left<kHasMissing>(bins[row], split_bin, missing, default_left)) {
      out[left++] = row;
    } else {
      out[--right] = row;
    }
  };
  uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512i r = _mm512_loadu_si512(rows + i);
    if (_mm512_cmplt_epu32_mask(r, below) != 0xffff) {
      for (uint64_t k = i; k < i + kLanes; ++k) split_one(rows[k]);
      continue;
    }
    const __m512i b = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xffff, r, bins.data(), sizeof(Bin)),
        width_mask);
    const __mmask16 goes = dense_sides_avx512<kHasMissing>(b, split, marker, default_left);
    const auto n_left = static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(goes)));
    _mm512_mask_storeu_epi32(out + left, static_cast<__mmask16>((1u << n_left) - 1),
                             _mm512_maskz_compress_epi32(goes, r));
    // Reversed, the group's right rows compress into the order they take from the back.
    const __mmask16 right_reversed = static_cast<__mmask16>(~dense_sides_avx512<kHasMissing>(
        _mm512_maskz_permutexvar_epi32(0xffff, reverse, b), split, marker, default_left));
    const uint32_t n_right = kLanes - n_left;
    _mm512_mask_storeu_epi32(
        out + right - n_right, static_cast<__mmask16>((1u << n_right) - 1),
        _mm512_maskz_compress_epi32(right_reversed,
                                    _mm512_maskz_permutexvar_epi32(0xffff, reverse, r)));
    left += n_left;
    right -= n_right;
  }
  for (; i < n; ++i) split_one(rows[i]);
  return left;
}
#endif

// The split of a densely stored numerical column, one loop per bin width.
template <class Bin, bool kHasMissing>
uint64_t dense_numeric_decisions(std::span<const Bin> bins, const uint32_t* rows, uint64_t n,
                                 uint32_t* out, int64_t split_bin, uint32_t missing,
                                 bool default_left) {
  // Other processors report only the baseline level, so they build the scalar loop alone.
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (sizeof(Bin) < 4) {
    if (kernel_simd_level() >= SimdLevel::Avx512) {
      return dense_numeric_avx512<Bin, kHasMissing>(bins, rows, n, out, split_bin, missing,
                                                    default_left);
    }
  }
#endif
  return split_into(rows, n, out, [=](uint32_t row) {
    return dense_goes_left<kHasMissing>(bins[row], split_bin, missing, default_left);
  });
}

// goes_left of a categorical split on a densely stored column whose bins are read directly.
bool dense_category_goes_left(uint32_t bin, std::span<const uint32_t> cat_bits, uint32_t missing,
                              bool default_left) {
  if (bin == missing) return default_left;
  const uint32_t word = bin / 32;
  if (word >= cat_bits.size()) return true;
  return ((cat_bits[word] >> (bin % 32)) & 1u) == 0;
}

// Splits rows[0, n) into out as split_into does, deciding each side from the column index.
uint64_t split_rows(const SplitTask& task, const ColumnIndex& columns, const uint32_t* rows,
                    uint64_t n, uint32_t* out) {
  const auto column = columns.dense_column(task.fid);
  if (!column) {
    return split_into(rows, n, out, [&](uint32_t row) { return goes_left(row, task, columns); });
  }
  return std::visit(
      [&](auto bins) {
        using Bin = typename decltype(bins)::value_type;
        if (!task.cat_bits.empty()) {
          return split_into(rows, n, out, [&](uint32_t row) {
            return dense_category_goes_left(bins[row], task.cat_bits, column->missing_bin,
                                            task.default_left);
          });
        }
        if (column->missing_bin == std::numeric_limits<uint32_t>::max()) {
          return dense_numeric_decisions<Bin, false>(bins, rows, n, out, task.split_bin,
                                                     column->missing_bin, task.default_left);
        }
        return dense_numeric_decisions<Bin, true>(bins, rows, n, out, task.split_bin,
                                                  column->missing_bin, task.default_left);
      },
      column->bins);
}

uint64_t chunks_of(uint64_t n) { return ceil_div(n, Partitioner::kChunkRows); }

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

// Big nodes are disjoint and hold at least kFewBlockedFrom rows each, which bounds their number
// and their chunks: the per-batch bookkeeping is sized once here.
Partitioner::Partitioner(uint64_t n_rows)
    : rows_(n_rows),
      scratch_(std::make_unique_for_overwrite<uint32_t[]>(n_rows)),
      chunk_left_(chunks_of(n_rows) + n_rows / kFewBlockedFrom),
      chunk_offset_(chunk_left_.size()),
      blocked_(std::make_unique<BlockedNode[]>(n_rows / kFewBlockedFrom)) {
  pieces_.reserve(chunk_left_.size());
  reset();
}

void Partitioner::reset() {
  std::iota(rows_.begin(), rows_.end(), uint32_t{0});
  ranges_.assign(1, RowRange{0, rows_.size()});
  ahead_.clear();
}

const Partitioner::Ahead* Partitioner::find_ahead(uint64_t nid) const {
  const auto found = std::ranges::find(ahead_, nid, &Ahead::nid);
  return found == ahead_.end() ? nullptr : &*found;
}

bool Partitioner::split_ahead(uint64_t nid) const { return find_ahead(nid) != nullptr; }

// Every leaf's rows ascend, since each split is stable and the root's rows are 0 .. n - 1.
void Partitioner::undo_ahead() {
  for (const Ahead& a : ahead_) {
    std::sort(rows_.begin() + static_cast<std::ptrdiff_t>(a.range.begin),
              rows_.begin() + static_cast<std::ptrdiff_t>(a.range.end));
  }
  ahead_.clear();
}

std::span<const uint32_t> Partitioner::node_rows(uint64_t nid) const {
  const std::optional<RowRange> r = range(nid);
  if (!r) return {};
  return std::span(rows_).subspan(r->begin, r->size());
}

void Partitioner::partition_sequential(const SplitTask& task, const Slot& slot,
                                       const ColumnIndex& cols) {
  const uint64_t n = slot.end - slot.begin;
  uint32_t* rows = rows_.data() + slot.begin;
  uint32_t* out = scratch_.get() + slot.begin;
  const uint64_t n_left = split_rows(task, cols, rows, n, out);
  std::copy(out, out + n_left, rows);
  std::reverse_copy(out + n_left, out + n, rows + n_left);
  left_counts_[slot.task] = n_left;
}

// Splits the node's chunks that no piece has taken yet. Splitting never waits, so a piece
// waiting for the offsets afterwards only waits for chunks that are being split.
void Partitioner::split_chunks(const SplitTask& task, const Slot& slot, const ColumnIndex& cols) {
  BlockedNode& node = blocked_[slot.blocked];
  const uint64_t n = slot.end - slot.begin;
  const uint64_t chunks = chunks_of(n);
  const uint32_t* rows = rows_.data() + slot.begin;
  uint32_t* out = scratch_.get() + slot.begin;
  for (uint64_t c; (c = node.next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
    const uint64_t begin = c * kChunkRows;
    const uint64_t end = std::min(begin + kChunkRows, n);
    chunk_left_[slot.first_chunk + c] =
        static_cast<uint32_t>(split_rows(task, cols, rows + begin, end - begin, out + begin));
    // The last chunk split sees every other chunk's count through the chain of increments.
    if (node.chunks_split.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
      sum_chunks(slot);
      node.offsets_ready.finish();
    }
  }
}

// Exclusive prefix sums of the chunks' left counts, in chunk order, and the node's left total.
void Partitioner::sum_chunks(const Slot& slot) {
  const uint64_t chunks = chunks_of(slot.end - slot.begin);
  uint64_t total = 0;
  for (uint64_t c = slot.first_chunk; c < slot.first_chunk + chunks; ++c) {
    chunk_offset_[c] = static_cast<uint32_t>(total);
    total += chunk_left_[c];
  }
  left_counts_[slot.task] = total;
}

// Chunk c's left rows follow the left rows of the earlier chunks; its right rows follow all left
// rows and the right rows of the earlier chunks, which are full chunks minus their left rows.
void Partitioner::partition_blocked(const SplitTask& task, const Slot& slot, uint64_t chunk,
                                    const ColumnIndex& cols) {
  split_chunks(task, slot, cols);
  blocked_[slot.blocked].offsets_ready.wait();
  const uint64_t n = slot.end - slot.begin;
  const uint64_t begin = chunk * kChunkRows;
  const uint64_t end = std::min(begin + kChunkRows, n);
  const uint64_t left_before = chunk_offset_[slot.first_chunk + chunk];
  const uint64_t n_left = chunk_left_[slot.first_chunk + chunk];
  const uint64_t total = left_counts_[slot.task];
  const uint32_t* out = scratch_.get() + slot.begin + begin;
  uint32_t* rows = rows_.data() + slot.begin;
  std::copy(out, out + n_left, rows + left_before);
  std::reverse_copy(out + n_left, out + (end - begin), rows + total + (begin - left_before));
}

// Task tasks.size() stands for `ahead`.
void Partitioner::prepare_batch(std::span<const SplitTask> tasks, const SplitTask* ahead) {
  blocked_from_ = tasks.size() < current_num_threads() ? kFewBlockedFrom : kBlockedFrom;
  slots_.clear();
  for (uint64_t i = 0; i <= tasks.size(); ++i) {
    if (i == tasks.size() && ahead == nullptr) break;
    const uint64_t nid = i < tasks.size() ? tasks[i].nid : ahead->nid;
    const std::optional<RowRange> r = range(nid);
    if (!r) fatal("splitting a node with no rows");
    if (i == tasks.size() && split_ahead(nid)) fatal("a node is split ahead once");
    if (i < tasks.size() && split_ahead(nid)) continue;
    slots_.push_back({r->begin, r->end, i, 0, 0});
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.begin < b.begin; });
  for (uint64_t i = 1; i < slots_.size(); ++i) {
    if (slots_[i].begin < slots_[i - 1].end) fatal("each task appears once");
  }
  pieces_.clear();
  uint64_t chunk_total = 0;
  uint64_t blocked_total = 0;
  for (uint64_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = slots_[s];
    if (!is_blocked(slot)) {
      pieces_.push_back({s, 0});
      continue;
    }
    const uint64_t chunks = chunks_of(slot.end - slot.begin);
    slot.first_chunk = chunk_total;
    slot.blocked = blocked_total++;
    chunk_total += chunks;
    for (uint64_t c = 0; c < chunks; ++c) pieces_.push_back({s, c});
  }
  for (uint64_t b = 0; b < blocked_total; ++b) {
    blocked_[b].next_chunk.store(0, std::memory_order_relaxed);
    blocked_[b].chunks_split.store(0, std::memory_order_relaxed);
    blocked_[b].offsets_ready.reset();
  }
  left_counts_.assign(tasks.size() + 1, ~uint64_t{0});
  for (uint64_t i = 0; i < tasks.size(); ++i) {
    if (const Ahead* a = find_ahead(tasks[i].nid)) left_counts_[i] = a->left;
  }
}

void Partitioner::split_all(std::span<const SplitTask> tasks, const GHistIndex& gidx,
                            const SplitTask* ahead) {
  prepare_batch(tasks, ahead);
  const ColumnIndex& cols = gidx.columns;
  // One loop for the whole batch: a join of the pool costs more than a small node's split.
  parallel_for(0, pieces_.size(), [&](size_t i) {
    const Piece& piece = pieces_[i];
    const Slot& slot = slots_[piece.slot];
    const SplitTask& task = slot.task < tasks.size() ? tasks[slot.task] : *ahead;
    if (is_blocked(slot)) {
      partition_blocked(task, slot, piece.chunk, cols);
    } else {
      partition_sequential(task, slot, cols);
    }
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
    std::erase_if(ahead_, [&](const Ahead& a) { return a.nid == task.nid; });
  }
  if (ahead != nullptr) {
    ahead_.push_back({ahead->nid, *range(ahead->nid), left_counts_[tasks.size()]});
  }
}

}  // namespace kestrum
