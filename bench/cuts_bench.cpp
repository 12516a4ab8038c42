// Cost of building histogram cuts on 200000 x 40 matrices, unweighted and hessian-weighted, beside
// a parallel pass that reads every stored value once, split into its two parallel phases (the
// sketch pushes and the summaries), and the summary operations of one sketch flush.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "bench_matrix.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/quantile.h"
#include "kestrum/rng.h"
#include "kestrum/threading.h"

namespace kestrum {
namespace {

constexpr uint32_t kMaxBin = 256;

void BM_BuildCuts(benchmark::State& state) {
  const DMatrix& dm = bench::matrix_for(state.range(0));
  for (auto _ : state) {
    auto cuts = build_cuts(dm, kMaxBin);
    benchmark::DoNotOptimize(cuts);
  }
}

// Row weights that vary like a logistic hessian p(1 - p), as the approx method's per-round cuts
// see.
std::vector<float> hessian_like_weights(uint64_t rows) {
  Mt19937 rng(7);
  std::vector<float> weights(rows);
  for (float& w : weights) {
    const auto p = static_cast<float>(rng.next_f64());
    w = p * (1.0f - p);
  }
  return weights;
}

void BM_BuildCutsWeighted(benchmark::State& state) {
  const DMatrix& dm = bench::matrix_for(state.range(0));
  const std::vector<float> weights = hessian_like_weights(dm.num_row());
  for (auto _ : state) {
    auto cuts = build_cuts_weighted(dm, kMaxBin, std::span<const float>(weights));
    benchmark::DoNotOptimize(cuts);
  }
}

// Each column's values in row order, as the row scan feeds them to the sketches.
std::vector<std::vector<float>> columns_of(const DMatrix& dm) {
  std::vector<std::vector<float>> columns(dm.num_col());
  for (uint64_t r = 0; r < dm.num_row(); ++r) {
    const RowView row = dm.row(r);
    for (size_t k = 0; k < row.size(); ++k) columns[row.col_idx[k]].push_back(row.values[k]);
  }
  return columns;
}

// The eps of a column of `size` values with kMaxBin bins.
double sketch_eps(uint64_t size) {
  const uint64_t n = std::max<uint64_t>(std::min<uint64_t>(kMaxBin, size), 1);
  return 1.0 / static_cast<double>(static_cast<float>(n) * 8.0f);
}

std::vector<QuantileSketch> pushed_sketches(const std::vector<std::vector<float>>& columns) {
  std::vector<QuantileSketch> sketches(columns.size());
  pool(num_threads()).install([&] {
    parallel_for(0, columns.size(), [&](size_t f) {
      sketches[f].init(columns[f].size(), sketch_eps(columns[f].size()));
      for (const float v : columns[f]) sketches[f].push(v, 1.0f);
    });
  });
  return sketches;
}

// The sketch work of the row scan alone, one task per column, without walking the rows.
void BM_SketchPush(benchmark::State& state) {
  const auto columns = columns_of(bench::matrix_for(state.range(0)));
  for (auto _ : state) {
    auto sketches = pushed_sketches(columns);
    benchmark::DoNotOptimize(sketches.data());
  }
}

// The summary pass alone: each column's summary pruned to 8 x max_bin entries.
void BM_SketchSummary(benchmark::State& state) {
  const auto columns = columns_of(bench::matrix_for(state.range(0)));
  const auto pushed = pushed_sketches(columns);
  std::vector<std::vector<Entry>> pruned(columns.size());
  for (auto _ : state) {
    state.PauseTiming();
    auto sketches = pushed;
    state.ResumeTiming();
    pool(num_threads()).install([&] {
      parallel_for(0, sketches.size(), [&](size_t f) {
        std::vector<Entry> full;
        sketches[f].summary(full);
        set_prune(full, std::min<uint64_t>(8 * kMaxBin, columns[f].size()), pruned[f]);
      });
    });
    benchmark::DoNotOptimize(pruned.data());
  }
}

// One flush of a sketch of a 200000-value column: a full queue of 20482 uniform values with
// hessian-like weights, its summary pruned to the level limit of 10241 entries, and the merge of
// two such levels.
constexpr size_t kQueueSize = 20482;
constexpr uint64_t kLevelLimit = 10241;

std::vector<QEntry> random_queue(uint64_t seed) {
  Mt19937 rng(seed);
  std::vector<QEntry> queue(kQueueSize);
  for (QEntry& e : queue) {
    const auto p = static_cast<float>(rng.next_f64());
    e = {static_cast<float>(rng.next_f64()), p * (1.0f - p)};
  }
  return queue;
}

std::vector<Entry> level_summary(uint64_t seed) {
  std::vector<QEntry> queue = random_queue(seed);
  std::vector<QEntry> scratch;
  std::vector<Entry> full;
  make_summary(queue, scratch, full);
  std::vector<Entry> level;
  set_prune(full, kLevelLimit, level);
  return level;
}

void BM_MakeSummary(benchmark::State& state) {
  const std::vector<QEntry> queue = random_queue(1);
  std::vector<QEntry> work;
  std::vector<QEntry> scratch;
  std::vector<Entry> out;
  for (auto _ : state) {
    work = queue;
    make_summary(work, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SetPrune(benchmark::State& state) {
  std::vector<QEntry> queue = random_queue(2);
  std::vector<QEntry> scratch;
  std::vector<Entry> full;
  make_summary(queue, scratch, full);
  std::vector<Entry> out;
  for (auto _ : state) {
    set_prune(full, static_cast<uint64_t>(state.range(0)), out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SetCombine(benchmark::State& state) {
  const std::vector<Entry> a = level_summary(3);
  const std::vector<Entry> b = level_summary(4);
  std::vector<Entry> out;
  out.reserve(a.size() + b.size());
  for (auto _ : state) {
    set_combine(a, b, out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_MakeSummary);
// To a level's limit, as every flush does, and to 8 x max_bin and max_bin + 1 entries, as the
// summary pass does.
BENCHMARK(BM_SetPrune)->Arg(kLevelLimit)->Arg(8 * kMaxBin)->Arg(kMaxBin + 1);
BENCHMARK(BM_SetCombine);
BENCHMARK(BM_BuildCuts)->Apply(bench::on_both_matrices);
BENCHMARK(BM_BuildCutsWeighted)->Apply(bench::on_both_matrices);
BENCHMARK(bench::streaming_baseline)->Name("BM_CutsReadBaseline")->Apply(bench::on_both_matrices);
BENCHMARK(BM_SketchPush)->Apply(bench::on_both_matrices);
BENCHMARK(BM_SketchSummary)->Apply(bench::on_both_matrices);

}  // namespace
}  // namespace kestrum
