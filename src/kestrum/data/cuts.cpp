// Building the histogram cuts: one weighted quantile sketch per numerical column and a code range
// per categorical one, fed block of rows by block of rows with one task per column, then
// summarised in parallel and assembled in feature order.
#include "kestrum/data/cuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/data/fresh_array.h"
#include "kestrum/data/quantile.h"
#include "kestrum/data/row_weights.h"
#include "kestrum/data/uninitialized_vector.h"
#include "kestrum/threading.h"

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

// What the column pass fills for one column: a sketch (left as it was for columns without one)
// and a code range (used by categorical columns only). Aligned to a cache line because
// neighbouring columns belong to different tasks and every push writes the sketch's fill count.
struct alignas(64) ColumnStats {
  QuantileSketch sketch;
  CatRange range;
};

}  // namespace

struct CutsWorkspace::Buffers {
  std::vector<ColumnStats> stats;
  UninitializedVector<QEntry> cells;  // a block of rows regrouped by column, piece by piece
  std::vector<uint32_t> fills;
};

CutsWorkspace::CutsWorkspace() : buffers_(std::make_unique<Buffers>()) {}
CutsWorkspace::~CutsWorkspace() = default;
CutsWorkspace::CutsWorkspace(CutsWorkspace&&) noexcept = default;
CutsWorkspace& CutsWorkspace::operator=(CutsWorkspace&&) noexcept = default;

namespace {

// Cells per block of the scan: a block of rows, regrouped by column, stays in cache while the
// column tasks read it.
constexpr uint64_t kScanCells = 1 << 19;
// Rows per piece of a block, the unit in which its rows are regrouped.
constexpr uint64_t kPieceRows = 512;
// Cells set aside per column of a piece: one cache line more than a piece's rows, so that the
// columns of a row are not all 4 KiB apart and do not compete for one set of the cache.
constexpr uint64_t kColumnCells = kPieceRows + 8;

float row_weight(std::optional<std::span<const float>> weights, uint64_t r) {
  return weights ? (*weights)[r] : 1.0f;
}

// A block of rows regrouped by column: piece p's entries of column c, in row order with their
// row weights, are the first fills[p × num_col + c] of the kColumnCells cells at
// cells[(p × num_col + c) × kColumnCells]. A column task then reads its values contiguously
// instead of one cache line of the matrix per value.
struct ColumnBlock {
  std::span<QEntry> cells;
  std::span<uint32_t> fills;
  uint64_t cols;

  std::span<const QEntry> piece(uint64_t p, uint64_t c) const {
    const uint64_t at = p * cols + c;
    return cells.subspan(at * kColumnCells, fills[at]);
  }
};

// Regroups rows [first, last) of the matrix into one piece: `cells` holds kColumnCells cells per
// column, `fills` one count per column.
void regroup_piece(const DMatrix& dm, std::optional<std::span<const float>> weights, uint64_t first,
                   uint64_t last, QEntry* cells, uint32_t* fills) {
  const uint64_t cols = dm.num_col();
  const float* const values = dm.values.data();
  if (dm.is_dense()) {
    // Row r holds every column in order, from entry r × num_col on.
    for (uint64_t r = first; r < last; ++r) {
      const float w = row_weight(weights, r);
      const float* const row = values + r * cols;
      QEntry* const slot = cells + (r - first);
      for (uint64_t c = 0; c < cols; ++c) slot[c * kColumnCells] = QEntry{row[c], w};
    }
    std::fill(fills, fills + cols, static_cast<uint32_t>(last - first));
    return;
  }
  std::fill(fills, fills + cols, 0u);
  const uint32_t* const col_idx = dm.col_idx.data();
  for (uint64_t r = first; r < last; ++r) {
    const float w = row_weight(weights, r);
    // column_sizes has checked every index against num_col.
    for (uint64_t k = dm.row_ptr[r]; k < dm.row_ptr[r + 1]; ++k) {
      const uint32_t c = col_idx[k];
      cells[c * kColumnCells + fills[c]++] = QEntry{values[k], w};
    }
  }
}

void regroup_rows(const DMatrix& dm, std::optional<std::span<const float>> weights, uint64_t begin,
                  uint64_t end, const ColumnBlock& block) {
  const uint64_t cols = block.cols;
  parallel_for_chunks(end - begin, kPieceRows, [&](size_t p, size_t first, size_t last) {
    regroup_piece(dm, weights, begin + first, begin + last,
                  block.cells.data() + p * cols * kColumnCells, block.fills.data() + p * cols);
  });
}

void init_sketch(QuantileSketch& sketch, uint32_t max_bin, uint64_t size) {
  const uint64_t n = std::max<uint64_t>(std::min<uint64_t>(max_bin, size), 1);
  const float per_bin = static_cast<float>(n) * 8.0f;
  sketch.init(size, 1.0 / static_cast<double>(per_bin));
}

// Feeds column f's entries of a regrouped block to its sketch or code range, in row order.
void scan_column(const ColumnBlock& block, uint64_t pieces, size_t f, bool is_cat,
                 ColumnStats& column) {
  for (uint64_t p = 0; p < pieces; ++p) {
    const std::span<const QEntry> entries = block.piece(p, f);
    if (!is_cat) {
      column.sketch.push_nonzero(entries);
      continue;
    }
    // Every row widens a code range, whatever its weight.
    for (const QEntry& e : entries) {
      column.range.min = std::fmin(column.range.min, e.value);
      column.range.max = std::fmax(column.range.max, e.value);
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
                                          std::optional<std::span<const float>> weights,
                                          CutsWorkspace& workspace) {
  if (weights && weights->size() != dm.num_row()) {
    return fail(Error::data_shape(dm.num_row(), weights->size()));
  }
  // Without weights of the caller's, rows weigh what the matrix says, which for a ranking fit may
  // be their query group's weight.
  std::optional<RowWeights> matrix_weights;
  if (!weights) weights = matrix_weights.emplace(dm.info).rows();
  const size_t num_col = dm.num_col();
  std::vector<uint8_t> is_cat(num_col);
  for (size_t f = 0; f < num_col; ++f) is_cat[f] = dm.info.is_categorical(f);

  const bool dense = dm.is_dense();
  const uint64_t rows = dm.num_row();
  const std::vector<uint64_t> sizes =
      dense ? std::vector<uint64_t>(num_col, rows) : dm.column_sizes();
  std::vector<ColumnStats>& stats = workspace.buffers().stats;
  stats.resize(num_col);
  for (size_t f = 0; f < num_col; ++f) {
    stats[f].range = CatRange();
    if (!is_cat[f] && sizes[f] != 0) init_sketch(stats[f].sketch, max_bin, sizes[f]);
  }

  // The matrix is read once, a block of rows at a time, regrouped by column and then fed with one
  // task per column: a task owns its column's sketch, which sees the column in row order whatever
  // the pool size.
  Pool& workers = pool(num_threads());
  const uint64_t cols = std::max<uint64_t>(num_col, 1);
  const uint64_t block_pieces = std::max<uint64_t>(kScanCells / (cols * kPieceRows), 1);
  const uint64_t block_rows = block_pieces * kPieceRows;
  const uint64_t used_pieces = std::min(block_pieces, ceil_div(rows, kPieceRows));
  UninitializedVector<QEntry>& cells = workspace.buffers().cells;
  std::vector<uint32_t>& fills = workspace.buffers().fills;
  // Only the cells a piece fills are read: they are left unset.
  resize_fresh(cells, used_pieces * cols * kColumnCells);
  fills.resize(used_pieces * cols);
  const ColumnBlock block{cells, fills, num_col};
  workers.install([&] {
    for (uint64_t begin = 0; begin < rows; begin += block_rows) {
      const uint64_t end = std::min(rows, begin + block_rows);
      regroup_rows(dm, weights, begin, end, block);
      const uint64_t pieces = ceil_div(end - begin, kPieceRows);
      parallel_for(0, num_col,
                   [&](size_t f) { scan_column(block, pieces, f, is_cat[f], stats[f]); });
    }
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

Result<HistogramCuts> build_cuts_weighted(const DMatrix& dm, uint32_t max_bin,
                                          std::optional<std::span<const float>> weights) {
  CutsWorkspace workspace;
  return build_cuts_weighted(dm, max_bin, weights, workspace);
}

Result<HistogramCuts> build_cuts(const DMatrix& dm, uint32_t max_bin) {
  return build_cuts_weighted(dm, max_bin, std::nullopt);
}

}  // namespace kestrum
