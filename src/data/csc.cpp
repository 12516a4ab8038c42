// Column pages by counting sort over blocks of rows; sorted pages order each column with a stable
// radix sort on an order-preserving key, which gives the same order as a stable comparison sort
// by value. Blocks and columns are the parallel pieces, so the bytes never depend on the pool.
#include "data/csc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "error.h"
#include "threading.h"

namespace kestrum {
namespace {

constexpr uint32_t kZeroKey = 0x80000000u;
constexpr uint32_t kNaNKey = 0xFFFFFFFFu;

// Unsigned key with the order of the values: -0 and 0 share a key, every NaN sorts last.
uint32_t sort_key(float value) {
  if (std::isnan(value)) return kNaNKey;
  const uint32_t bits = std::bit_cast<uint32_t>(value == 0.0f ? 0.0f : value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The value of a key; exact except for the shared keys of zeros and of NaNs.
float key_value(uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

// Three 11-bit digits cover a key; the top one has 10 bits.
constexpr int kDigitBits = 11;
constexpr int kDigits = 3;
constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;

// Digit d of the key held in the high half of an entry.
uint32_t digit(uint64_t entry, int d) {
  return static_cast<uint32_t>(entry >> (32 + kDigitBits * d)) & kDigitMask;
}

// Buffers of the column sort, kept across columns. An entry packs the key above the row id, so
// a pass moves one word; zeros and NaNs keep their bits aside, in row order.
struct SortScratch {
  std::vector<uint64_t> entries, entries_out;
  std::vector<float> zeros, nans;
};

// Stable LSD radix sort of one column's entries by value; a digit that is the same for every key
// costs no pass. Equal keys keep their row order, so zeros and NaNs get their own bits back in
// order from where their runs land.
void sort_column(std::span<uint32_t> rows, std::span<float> values, SortScratch& s) {
  const size_t n = rows.size();
  if (n < 2) return;
  s.entries.resize(n);
  s.entries_out.resize(n);
  s.zeros.clear();
  s.nans.clear();
  std::array<std::array<uint32_t, 1u << kDigitBits>, kDigits> counts{};
  size_t below_zero = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = sort_key(values[i]);
    const uint64_t entry = uint64_t{key} << 32 | rows[i];
    s.entries[i] = entry;
    for (int d = 0; d < kDigits; ++d) ++counts[d][digit(entry, d)];
    below_zero += key < kZeroKey;
    if (key == kZeroKey) s.zeros.push_back(values[i]);
    if (key == kNaNKey) s.nans.push_back(values[i]);
  }
  bool moved = false;
  for (int d = 0; d < kDigits; ++d) {
    auto& slots = counts[d];
    if (slots[digit(s.entries[0], d)] == n) continue;
    uint32_t start = 0;
    for (auto& slot : slots) start += std::exchange(slot, start);
    for (const uint64_t entry : s.entries) s.entries_out[slots[digit(entry, d)]++] = entry;
    std::swap(s.entries, s.entries_out);
    moved = true;
  }
  if (!moved) return;
  for (size_t i = 0; i < n; ++i) {
    rows[i] = static_cast<uint32_t>(s.entries[i]);
    values[i] = key_value(static_cast<uint32_t>(s.entries[i] >> 32));
  }
  std::copy(s.zeros.begin(), s.zeros.end(), values.begin() + below_zero);
  std::copy(s.nans.begin(), s.nans.end(), values.end() - s.nans.size());
}

// How far ahead of a write stream the transposition asks for its line: it writes two streams
// per column, more than the hardware prefetcher follows.
constexpr uint64_t kWriteAhead = 64;

template <class T>
void prefetch_for_write(std::vector<T>& out, uint64_t at) {
  if (at < out.size()) __builtin_prefetch(out.data() + at, 1);
}

// Rows per block of the transposition. Each block counts and then writes its own rows, at
// offsets that put the blocks of a column one after another in row order, so the page is the
// one a single pass over the rows gives. Wide matrices get fewer, larger blocks so that the
// per-block column counts stay small.
constexpr uint64_t kRowBlock = 8192;
constexpr uint64_t kMaxBlockCounts = uint64_t{1} << 20;

uint64_t block_rows(uint64_t n_rows, uint64_t n_cols) {
  const uint64_t max_blocks =
      std::max<uint64_t>(kMaxBlockCounts / std::max<uint64_t>(n_cols, 1), 1);
  const uint64_t blocks = std::min((n_rows + kRowBlock - 1) / kRowBlock, max_blocks);
  return (n_rows + blocks - 1) / blocks;
}

// Per block and column (block-major), the entries the block holds in the column.
std::vector<uint64_t> count_block_entries(const DMatrix& dm, uint64_t begin, uint64_t end,
                                          uint64_t rows_per_block) {
  const uint64_t n_cols = dm.num_col();
  const uint64_t n_blocks = (end - begin + rows_per_block - 1) / rows_per_block;
  std::vector<uint64_t> counts(n_blocks * n_cols, 0);
  parallel_for_chunks(end - begin, rows_per_block, [&](size_t block, size_t lo, size_t hi) {
    uint64_t* const count = counts.data() + block * n_cols;
    for (uint64_t k = dm.row_ptr[begin + lo]; k < dm.row_ptr[begin + hi]; ++k) {
      const uint32_t c = dm.col_idx[k];
      if (c >= n_cols) fatal("a stored column index is at or above num_col");
      ++count[c];
    }
  });
  return counts;
}

CscPage build_page(const DMatrix& dm, uint64_t begin, uint64_t end) {
  const uint64_t n_cols = dm.num_col();
  end = std::min(end, dm.num_row());
  CscPage page;
  page.n_cols = n_cols;
  page.col_ptr.assign(n_cols + 1, 0);
  if (begin >= end) return page;
  // Counts become each block's first position in every column.
  const uint64_t rows_per_block = block_rows(end - begin, n_cols);
  std::vector<uint64_t> cursors = count_block_entries(dm, begin, end, rows_per_block);
  const uint64_t n_blocks = (end - begin + rows_per_block - 1) / rows_per_block;
  uint64_t next = 0;
  for (uint64_t f = 0; f < n_cols; ++f) {
    for (uint64_t b = 0; b < n_blocks; ++b) next += std::exchange(cursors[b * n_cols + f], next);
    page.col_ptr[f + 1] = next;
  }
  page.row_idx.resize(next);
  page.values.resize(next);
  parallel_for_chunks(end - begin, rows_per_block, [&](size_t block, size_t lo, size_t hi) {
    uint64_t* const cursor = cursors.data() + block * n_cols;
    for (uint64_t r = begin + lo; r < begin + hi; ++r) {
      for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
        const uint64_t at = cursor[dm.col_idx[k]]++;
        prefetch_for_write(page.row_idx, at + kWriteAhead);
        prefetch_for_write(page.values, at + kWriteAhead);
        page.row_idx[at] = static_cast<uint32_t>(r);
        page.values[at] = dm.values[k];
      }
    }
  });
  return page;
}

// Pieces the columns of a sorted page are cut into for sorting.
constexpr size_t kSortPieces = 8;

CscPage build_sorted_page(const DMatrix& dm, uint64_t begin, uint64_t end) {
  CscPage page = build_page(dm, begin, end);
  // Columns sort independently; each piece of columns keeps one scratch, since fresh memory is
  // dear (every page of it faults).
  const size_t per_piece = (page.n_cols + kSortPieces - 1) / kSortPieces;
  parallel_for_chunks(page.n_cols, per_piece, [&](size_t, size_t lo, size_t hi) {
    SortScratch scratch;
    for (uint64_t f = lo; f < hi; ++f) {
      const uint64_t first = page.col_ptr[f];
      const uint64_t count = page.col_ptr[f + 1] - first;
      sort_column(std::span(page.row_idx).subspan(first, count),
                  std::span(page.values).subspan(first, count), scratch);
    }
  });
  return page;
}

// The page builds run on the process-wide pool.
template <class F>
auto on_process_pool(F&& build) {
  return pool(num_threads()).install(std::forward<F>(build));
}

}  // namespace

CscPage CscPage::build(const DMatrix& dm, uint64_t begin, uint64_t end) {
  return on_process_pool([&] { return build_page(dm, begin, end); });
}

CscPage CscPage::build_sorted(const DMatrix& dm, uint64_t begin, uint64_t end) {
  return on_process_pool([&] { return build_sorted_page(dm, begin, end); });
}

CscColumn CscPage::column(uint64_t f) const {
  const uint64_t first = col_ptr[f];
  const uint64_t count = col_ptr[f + 1] - first;
  return {std::span(row_idx).subspan(first, count), std::span(values).subspan(first, count)};
}

float CscPage::density(uint64_t f, uint64_t n_rows) const {
  if (n_rows == 0) return 1.0f;
  return static_cast<float>(col_ptr[f + 1] - col_ptr[f]) / static_cast<float>(n_rows);
}

CscPages CscPages::build(const DMatrix& dm, std::optional<uint64_t> page_rows, bool sorted) {
  return on_process_pool([&] {
    const auto build_one = sorted ? &build_sorted_page : &build_page;
    const uint64_t n_rows = dm.num_row();
    CscPages out;
    if (n_rows == 0) {
      out.pages.push_back(build_one(dm, 0, 0));
      return out;
    }
    // A page size beyond the row count leaves one page of every row.
    const uint64_t size = page_rows ? std::max<uint64_t>(*page_rows, 1) : n_rows;
    for (uint64_t begin = 0; begin < n_rows; begin += size) {
      out.pages.push_back(build_one(dm, begin, std::min(begin + size, n_rows)));
    }
    return out;
  });
}

}  // namespace kestrum
