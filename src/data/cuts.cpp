// Building the histogram cuts: one weighted quantile sketch per numerical column and a code range
// per categorical one, filled by a lock-free scan over column chunks, then assembled in order.
#include "data/cuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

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

// What the row scan fills for one column: a sketch (default for columns without one) and a code
// range (used by categorical columns only). Aligned to a cache line because neighbouring columns
// belong to different tasks and every push writes the sketch's fill count.
struct alignas(64) ColumnStats {
  QuantileSketch sketch;
  CatRange range;
};

std::vector<ColumnStats> init_stats(const DMatrix& dm, uint32_t max_bin,
                                    std::span<const uint64_t> sizes) {
  const uint64_t num_col = dm.num_col();
  std::vector<ColumnStats> stats(num_col);
  for (uint64_t f = 0; f < num_col; ++f) {
    if (dm.info.is_categorical(f) || sizes[f] == 0) continue;
    const uint64_t n = std::max<uint64_t>(std::min<uint64_t>(max_bin, sizes[f]), 1);
    const float per_bin = static_cast<float>(n) * 8.0f;
    stats[f].sketch.init(sizes[f], 1.0 / static_cast<double>(per_bin));
  }
  return stats;
}

void add_entry(ColumnStats& column, bool is_cat, float value, float weight) {
  if (is_cat) {
    // Every row widens a code range, whatever its weight.
    column.range.min = std::fmin(column.range.min, value);
    column.range.max = std::fmax(column.range.max, value);
  } else if (weight != 0.0f) {
    column.sketch.push(value, weight);
  }
}

// Feeds columns [begin, end) with every row's entries, in row order.
void scan_columns(const DMatrix& dm, std::optional<std::span<const float>> weights,
                  std::span<const uint8_t> is_cat, size_t begin, size_t end,
                  std::span<ColumnStats> stats) {
  // A dense matrix holds cell (r, c) at entry r × num_col + c: no column indices to search.
  const bool dense = dm.is_dense();
  const size_t num_col = dm.num_col();
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    const float w = weights ? (*weights)[r] : dm.info.weight(r);
    if (dense) {
      const float* row = dm.values.data() + r * num_col;
      for (size_t c = begin; c < end; ++c) add_entry(stats[c], is_cat[c], row[c], w);
      continue;
    }
    const RowView row = dm.row(r);
    // Columns ascend within a row, so the chunk's entries are one contiguous run.
    const auto first = std::lower_bound(row.col_idx.begin(), row.col_idx.end(), begin);
    for (auto k = static_cast<size_t>(first - row.col_idx.begin()); k < row.size(); ++k) {
      const uint32_t c = row.col_idx[k];
      if (c >= end) break;
      add_entry(stats[c], is_cat[c], row.values[k], w);
    }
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
  const std::vector<uint64_t> sizes = dm.column_sizes();
  std::vector<uint8_t> is_cat(num_col);
  for (size_t f = 0; f < num_col; ++f) is_cat[f] = dm.info.is_categorical(f);

  std::vector<ColumnStats> stats = init_stats(dm, max_bin, sizes);

  // Every task reads the whole matrix but owns its chunk's columns, so no sketch needs a lock and
  // each sees its column in row order whatever the chunking.
  const size_t threads = num_threads();
  const size_t chunk = std::max<size_t>((num_col + 2 * threads - 1) / (2 * threads), 1);
  Pool& workers = pool(threads);
  workers.install([&] {
    parallel_for_chunks(num_col, chunk, [&](size_t, size_t begin, size_t end) {
      scan_columns(dm, weights, is_cat, begin, end, stats);
    });
  });

  KESTRUM_TRY(check_codes(is_cat, stats));

  std::vector<FeatureSummary> summaries(num_col);
  workers.install([&] {
    parallel_for(0, num_col, [&](size_t f) {
      if (is_cat[f] || sizes[f] == 0) return;
      summaries[f] = summarize(stats[f].sketch, max_bin, sizes[f]);
    });
  });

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
