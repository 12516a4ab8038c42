// Column pages by counting sort; sorted pages order each column with a stable radix sort on an
// order-preserving key, which gives the same order as a stable comparison sort by value.
#include "kestrum/data/csc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "kestrum/data/fresh_array.h"
#include "kestrum/error.h"
#include "kestrum/threading.h"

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

CscPage build_page(const DMatrix& dm, uint64_t begin, uint64_t end) {
  const uint64_t n_cols = dm.num_col();
  end = std::min(end, dm.num_row());
  CscPage page;
  page.n_cols = n_cols;
  page.col_ptr.assign(n_cols + 1, 0);
  if (begin >= end) return page;
  for (uint64_t k = dm.row_ptr[begin]; k < dm.row_ptr[end]; ++k) {
    const uint32_t c = dm.col_idx[k];
    if (c >= n_cols) fatal("a stored column index is at or above num_col");
    ++page.col_ptr[c + 1];
  }
  for (uint64_t f = 0; f < n_cols; ++f) page.col_ptr[f + 1] += page.col_ptr[f];
  resize_fresh(page.row_idx, page.col_ptr[n_cols]);
  resize_fresh(page.values, page.col_ptr[n_cols]);
  std::vector<uint64_t> cursor(page.col_ptr.begin(), page.col_ptr.end() - 1);
  for (uint64_t r = begin; r < end; ++r) {
    for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
      const uint64_t at = cursor[dm.col_idx[k]]++;
      prefetch_for_write(page.row_idx, at + kWriteAhead);
      prefetch_for_write(page.values, at + kWriteAhead);
      page.row_idx[at] = static_cast<uint32_t>(r);
      page.values[at] = dm.values[k];
    }
  }
  return page;
}

CscPage build_sorted_page(const DMatrix& dm, uint64_t begin, uint64_t end) {
  CscPage page = build_page(dm, begin, end);
  SortScratch scratch;
  for (uint64_t f = 0; f < page.n_cols; ++f) {
    const uint64_t first = page.col_ptr[f];
    const uint64_t count = page.col_ptr[f + 1] - first;
    sort_column(std::span(page.row_idx).subspan(first, count),
                std::span(page.values).subspan(first, count), scratch);
  }
  return page;
}

// The page builds are sequential; they occupy one worker of the process-wide pool.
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
