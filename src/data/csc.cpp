// Column pages by counting sort; sorted pages order each column with a stable radix sort on an
// order-preserving key, which gives the same order as a stable comparison sort by value.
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

// Unsigned key with the order of the values: -0 and 0 share a key, every NaN sorts last.
uint32_t sort_key(float value) {
  if (std::isnan(value)) return 0xFFFFFFFFu;
  const uint32_t bits = std::bit_cast<uint32_t>(value == 0.0f ? 0.0f : value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Buffers of the column sort, kept across columns.
struct SortScratch {
  std::vector<uint32_t> keys, keys_out, order, order_out, rows;
  std::vector<float> values;
};

// Stable LSD radix sort of one column's entries by value, a byte per pass; a pass whose byte is
// the same for every key is skipped.
void sort_column(std::span<uint32_t> rows, std::span<float> values, SortScratch& s) {
  const size_t n = rows.size();
  if (n < 2) return;
  s.keys.resize(n);
  s.keys_out.resize(n);
  s.order.resize(n);
  s.order_out.resize(n);
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = sort_key(values[i]);
    s.keys[i] = key;
    s.order[i] = static_cast<uint32_t>(i);
    for (int pass = 0; pass < 4; ++pass) ++counts[pass][(key >> (8 * pass)) & 0xFFu];
  }
  for (int pass = 0; pass < 4; ++pass) {
    const int shift = 8 * pass;
    auto& slots = counts[pass];
    if (slots[(s.keys[0] >> shift) & 0xFFu] == n) continue;
    uint32_t start = 0;
    for (auto& slot : slots) start += std::exchange(slot, start);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = slots[(s.keys[i] >> shift) & 0xFFu]++;
      s.keys_out[at] = s.keys[i];
      s.order_out[at] = s.order[i];
    }
    std::swap(s.keys, s.keys_out);
    std::swap(s.order, s.order_out);
  }
  s.rows.assign(rows.begin(), rows.end());
  s.values.assign(values.begin(), values.end());
  for (size_t i = 0; i < n; ++i) {
    rows[i] = s.rows[s.order[i]];
    values[i] = s.values[s.order[i]];
  }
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
  page.row_idx.resize(page.col_ptr[n_cols]);
  page.values.resize(page.col_ptr[n_cols]);
  std::vector<uint64_t> cursor(page.col_ptr.begin(), page.col_ptr.end() - 1);
  for (uint64_t r = begin; r < end; ++r) {
    for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
      const uint64_t at = cursor[dm.col_idx[k]]++;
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
