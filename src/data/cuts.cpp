// Building the histogram cuts: the entries are gathered column by column, then one task per column
// fills its weighted quantile sketch (or categorical code range) and summarises it; the cuts are
// assembled in feature order.
#include "data/cuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/quantile.h"
#include "threading.h"

namespace kestrum {
namespace {

// Category codes must be exactly representable as f32 integers.
constexpr float kMaxCategoryCode = 16777216.0f;
constexpr float kMinValEpsilon = 1e-5f;

// The running smallest and largest code of a categorical column; empty while min > max.
struct CatRange {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  bool empty() const { return min > max; }
};

// What the column pass fills for one column: a sketch (default for columns without one) and a
// code range (used by categorical columns only). Aligned to a cache line because neighbouring
// columns belong to different tasks and every push writes the sketch's fill count.
struct alignas(64) ColumnStats {
  QuantileSketch sketch;
  CatRange range;
};

// Rows per block of the gather; blocks come from the row count alone.
constexpr uint64_t kGatherBlock = 4096;

// Every stored entry with its row's weight, column after column and in row order within a
// column, so that one task can feed a whole column from contiguous memory.
struct ColumnMajor {
  std::vector<QEntry> entries;
  std::vector<uint64_t> col_ptr;  // column c: entries[col_ptr[c], col_ptr[c+1])
  uint64_t size(size_t c) const { return col_ptr[c + 1] - col_ptr[c]; }
  std::span<const QEntry> column(size_t c) const {
    return std::span(entries).subspan(col_ptr[c], size(c));
  }
};

float row_weight(const DMatrix& dm, std::optional<std::span<const float>> weights, uint64_t r) {
  return weights ? (*weights)[r] : dm.info.weight(r);
}

// A dense matrix holds cell (r, c) at entry r × num_col + c, so column c of a row block goes to
// a slice known in advance: no counting pass.
ColumnMajor gather_dense(const DMatrix& dm, std::optional<std::span<const float>> weights) {
  const uint64_t rows = dm.num_row();
  const uint64_t cols = dm.num_col();
  ColumnMajor out;
  out.entries.resize(rows * cols);
  out.col_ptr.resize(cols + 1);
  for (uint64_t c = 0; c <= cols; ++c) out.col_ptr[c] = c * rows;
  parallel_for_chunks(rows, kGatherBlock, [&](size_t, size_t begin, size_t end) {
    std::vector<float> w(end - begin);
    for (uint64_t r = begin; r < end; ++r) w[r - begin] = row_weight(dm, weights, r);
    // Column by column: the block's rows stay in cache while every column is written in order.
    for (uint64_t c = 0; c < cols; ++c) {
      QEntry* dst = out.entries.data() + c * rows;
      const float* src = dm.values.data() + c;
      for (uint64_t r = begin; r < end; ++r) dst[r] = {src[r * cols], w[r - begin]};
    }
  });
  return out;
}

// Counts each block's entries per column, then every block writes its run of each column.
ColumnMajor gather_sparse(const DMatrix& dm, std::optional<std::span<const float>> weights) {
  const uint64_t rows = dm.num_row();
  const uint64_t cols = dm.num_col();
  const size_t blocks = (rows + kGatherBlock - 1) / kGatherBlock;
  std::vector<uint64_t> counts(blocks * cols, 0);
  parallel_for_chunks(rows, kGatherBlock, [&](size_t block, size_t begin, size_t end) {
    uint64_t* count = counts.data() + block * cols;
    for (uint64_t k = dm.row_ptr[begin]; k < dm.row_ptr[end]; ++k) {
      const uint32_t c = dm.col_idx[k];
      if (c >= cols) fatal("a stored column index is at or above num_col");
      ++count[c];
    }
  });
  ColumnMajor out;
  out.col_ptr.assign(cols + 1, 0);
  // counts become each block's first slot in each column.
  uint64_t next = 0;
  for (uint64_t c = 0; c < cols; ++c) {
    out.col_ptr[c] = next;
    for (size_t b = 0; b < blocks; ++b) next += std::exchange(counts[b * cols + c], next);
  }
  out.col_ptr[cols] = next;
  out.entries.resize(next);
  parallel_for_chunks(rows, kGatherBlock, [&](size_t block, size_t begin, size_t end) {
    uint64_t* slot = counts.data() + block * cols;
    for (uint64_t r = begin; r < end; ++r) {
      const float w = row_weight(dm, weights, r);
      for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
        out.entries[slot[dm.col_idx[k]]++] = {dm.values[k], w};
      }
    }
  });
  return out;
}

void init_sketch(QuantileSketch& sketch, uint32_t max_bin, uint64_t size) {
  const uint64_t n = std::max<uint64_t>(std::min<uint64_t>(max_bin, size), 1);
  const float per_bin = static_cast<float>(n) * 8.0f;
  sketch.init(size, 1.0 / static_cast<double>(per_bin));
}

// Every entry counts towards a code range, whatever its weight.
CatRange code_range(std::span<const QEntry> column) {
  CatRange range;
  for (const QEntry& e : column) {
    range.min = std::fmin(range.min, e.value);
    range.max = std::fmax(range.max, e.value);
  }
  return range;
}

void push_column(QuantileSketch& sketch, std::span<const QEntry> column) {
  for (const QEntry& e : column) {
    if (e.weight != 0.0f) sketch.push(e.value, e.weight);
  }
}

bool valid_code(float code) { return code >= 0.0f && code < kMaxCategoryCode; }

Status check_codes(std::span<const uint8_t> is_cat, std::span<const ColumnStats> stats) {
  for (size_t f = 0; f < stats.size(); ++f) {
    const CatRange& range = stats[f].range;
    if (!is_cat[f] || range.empty()) continue;
    if (valid_code(range.min) && valid_code(range.max)) continue;
    return fail(Error::invalid(
        "feature_types",
        fmt::format("column {} is marked categorical but holds values outside [0, {}); category "
                    "codes must be non-negative whole numbers",
                    f, static_cast<uint64_t>(kMaxCategoryCode))));
  }
  return {};
}

// A column's pruned summary; `size` 0 when the column has no weighted values.
struct FeatureSummary {
  std::vector<Entry> entries;
  uint64_t size = 0;
};

FeatureSummary summarize(QuantileSketch& sketch, uint32_t max_bin, uint64_t column_size) {
  std::vector<Entry> full;
  sketch.summary(full);
  FeatureSummary out;
  // A column whose every entry had weight 0 has nothing to summarise.
  if (full.empty()) return out;
  out.size = std::min<uint64_t>(8 * static_cast<uint64_t>(max_bin), column_size);
  set_prune(full, out.size, out.entries);
  return out;
}

float min_value(float smallest) { return (smallest - std::fabs(smallest)) + (-kMinValEpsilon); }

// Appends a numerical feature's cuts: the distinct quantiles after the smallest one, then a
// sentinel above the largest value.
void append_numerical(std::span<const Entry> quantiles, uint32_t max_bin, uint64_t size,
                      float min_val, std::vector<float>& cuts) {
  const size_t count = std::min<uint64_t>(std::min<uint64_t>(max_bin, size), quantiles.size());
  if (count >= 2) {
    cuts.push_back(quantiles[1].value);
    for (size_t i = 2; i < count; ++i) {
      if (quantiles[i].value > cuts.back()) cuts.push_back(quantiles[i].value);
    }
  }
  const float last = quantiles.empty() ? min_val : quantiles.back().value;
  cuts.push_back(last + (std::fabs(last) + kMinValEpsilon));
}

void append_categorical(const CatRange& range, std::vector<float>& cuts) {
  if (range.empty()) {
    cuts.push_back(0.0f);
    return;
  }
  // The code check bounds max below 2^24, so every code up to it is an exact f32.
  const auto largest = static_cast<uint32_t>(std::trunc(range.max));
  for (uint32_t code = 0; code <= largest; ++code) cuts.push_back(static_cast<float>(code));
}

}  // namespace

Result<HistogramCuts> build_cuts_weighted(const DMatrix& dm, uint32_t max_bin,
                                          std::optional<std::span<const float>> weights) {
  if (weights && weights->size() != dm.num_row()) {
    return fail(Error::data_shape(dm.num_row(), weights->size()));
  }
  const size_t num_col = dm.num_col();
  std::vector<uint8_t> is_cat(num_col);
  for (size_t f = 0; f < num_col; ++f) is_cat[f] = dm.info.is_categorical(f);

  Pool& workers = pool(num_threads());
  const ColumnMajor columns = workers.install(
      [&] { return dm.is_dense() ? gather_dense(dm, weights) : gather_sparse(dm, weights); });
  std::vector<ColumnStats> stats(num_col);
  for (size_t f = 0; f < num_col; ++f) {
    if (!is_cat[f] && columns.size(f) != 0) init_sketch(stats[f].sketch, max_bin, columns.size(f));
  }

  // One task per column: a sketch sees its column in row order whatever the pool size, and its
  // summary is taken while its buffers are still warm. A failed code check discards the summaries.
  std::vector<FeatureSummary> summaries(num_col);
  workers.install([&] {
    parallel_for(0, num_col, [&](size_t f) {
      const std::span<const QEntry> column = columns.column(f);
      if (is_cat[f]) {
        stats[f].range = code_range(column);
      } else if (!column.empty()) {
        push_column(stats[f].sketch, column);
        summaries[f] = summarize(stats[f].sketch, max_bin, column.size());
        stats[f].sketch = QuantileSketch();
      }
    });
  });

  KESTRUM_TRY(check_codes(is_cat, stats));

  HistogramCuts cuts;
  cuts.min_vals.resize(num_col);
  std::vector<Entry> quantiles;
  for (size_t f = 0; f < num_col; ++f) {
    if (is_cat[f]) {
      cuts.min_vals[f] = 0.0f;
      append_categorical(stats[f].range, cuts.cut_values);
    } else {
      const FeatureSummary& summary = summaries[f];
      quantiles.clear();
      if (summary.size != 0) {
        set_prune(summary.entries, std::min<uint64_t>(max_bin, summary.size) + 1, quantiles);
      }
      cuts.min_vals[f] = quantiles.empty() ? kMinValEpsilon : min_value(quantiles.front().value);
      append_numerical(quantiles, max_bin, summary.size, cuts.min_vals[f], cuts.cut_values);
    }
    cuts.cut_ptrs.push_back(static_cast<uint32_t>(cuts.cut_values.size()));
  }
  if (std::find(is_cat.begin(), is_cat.end(), 1) != is_cat.end()) {
    cuts.categorical.assign(is_cat.begin(), is_cat.end());
  }
  return cuts;
}

Result<HistogramCuts> build_cuts(const DMatrix& dm, uint32_t max_bin) {
  return build_cuts_weighted(dm, max_bin, std::nullopt);
}

}  // namespace kestrum
