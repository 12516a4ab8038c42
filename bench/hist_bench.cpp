// Cost of the histogram engine on 200000 x 40 values with 256 bins, dense and with 30% missing:
// the root histogram (built as the grower's fused schedule builds it), one partition of all rows
// and of one depth's nodes, and whole trees, each beside the plain one-row-after-another histogram
// loop measured in the same run. The argument "threads" is the pool size: 0 stands for all of the
// machine's threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench_matrix.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/tree/hist/grower.h"
#include "kestrum/tree/hist/histogram.h"
#include "kestrum/tree/hist/histogram_reference.h"
#include "kestrum/tree/hist/partitioner.h"
#include "kestrum/tree/hist/schedule.h"

// Every allocation of the process, counted so that the tree benchmarks can report how many a
// warm grower makes per tree.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// GCC pairs the replaced operator new with the built-in one and warns about free(); both sides
// here are malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrum::bench {
namespace {

// Squared-error pairs for labels of the shared benchmark set, computed from each row's full
// values (before any cell was removed).
const std::vector<GradientPair>& gpair_for() {
  static const std::vector<GradientPair> pairs = [] {
    const DMatrix& dm = matrix_for(0);
    std::vector<float> labels(dm.num_row());
    for (uint64_t r = 0; r < dm.num_row(); ++r) {
      const float* x = dm.values.data() + r * dm.num_col();
      labels[r] = (x[1] * x[1]) * 3.0f + (x[0] + x[0]) + (x[2] > 0.5f ? 1.0f : 0.0f);
    }
    return pairs_at_mean(labels);
  }();
  return pairs;
}

size_t threads_of(const benchmark::State& state) {
  return state.range(1) == 0 ? num_threads() : static_cast<size_t>(state.range(1));
}

void count_cells(benchmark::State& state, const GHistIndex& gidx) {
  const double cells = static_cast<double>(gidx.index.size());
  state.counters["cells_per_s"] =
      benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HistReference(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const Partitioner partitioner(gidx.n_rows);
  Histogram hist(gidx.cuts.total_bins());
  for (auto _ : state) {
    std::fill(hist.begin(), hist.end(), GradStats{});
    build_hist_reference(hist, partitioner.rows(), gidx, gpair);
    benchmark::DoNotOptimize(hist.data());
  }
  count_cells(state, gidx);
}

void BM_HistRoot(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const Partitioner partitioner(gidx.n_rows);
  HistCollection hists(gidx.cuts.total_bins(), 1, 65536);
  hists.allocate(0);
  HistBuilder builder;
  FusedBuild fused;
  const uint64_t root[] = {0};
  Pool& workers = pool(threads_of(state));
  for (auto _ : state) {
    workers.install([&] {
      builder.plan(hists, root, 0, partitioner, gidx, gpair, false);
      fused.run(builder);
    });
    benchmark::DoNotOptimize(hists.hist(0).data());
  }
  count_cells(state, gidx);
}

// A node at depth d: the left child of d splits at the middle bins of features 0 .. d-1, about
// 200000 / 2^d rows spread over the whole matrix. Timed per row.
void BM_HistNode(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const auto depth = static_cast<uint32_t>(state.range(2));
  Partitioner partitioner(gidx.n_rows);
  Pool& workers = pool(threads_of(state));
  uint64_t nid = 0;
  for (uint32_t d = 0; d < depth; ++d) {
    SplitTask task;
    task.nid = nid;
    task.left = 2 * d + 1;
    task.right = 2 * d + 2;
    task.fid = d;
    task.split_bin = gidx.cuts.feature_bins(d) / 2;
    workers.install([&] { partitioner.split_all(std::span(&task, 1), gidx); });
    nid = task.left;
  }
  HistCollection hists(gidx.cuts.total_bins(), 1, 65536);
  hists.allocate(nid);
  HistBuilder builder;
  FusedBuild fused;
  const uint64_t node[] = {nid};
  for (auto _ : state) {
    workers.install([&] {
      builder.plan(hists, node, 0, partitioner, gidx, gpair, false);
      fused.run(builder);
    });
    benchmark::DoNotOptimize(hists.hist(nid).data());
  }
  const double rows = static_cast<double>(partitioner.node_rows(nid).size());
  state.counters["rows"] = rows;
  state.counters["rows_per_s"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
}

// Splits the root by `task` (its node, children and feature filled in here) and undoes it, so
// every iteration partitions all rows of one node.
void time_root_split(benchmark::State& state, const GHistIndex& gidx, SplitTask task) {
  task.nid = 0;
  task.left = 1;
  task.right = 2;
  task.fid = 0;
  Partitioner partitioner(gidx.n_rows);
  const SplitTask tasks[] = {task};
  Pool& workers = pool(threads_of(state));
  for (auto _ : state) {
    state.PauseTiming();
    partitioner.reset();
    state.ResumeTiming();
    workers.install([&] { partitioner.split_all(tasks, gidx); });
    benchmark::DoNotOptimize(partitioner.rows().data());
  }
}

// The root split at the middle bin of feature 0.
void BM_PartitionRoot(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  SplitTask task;
  task.split_bin = gidx.cuts.feature_bins(0) / 2;
  time_root_split(state, gidx, task);
}

// The benchmark matrix with column 0 cut into 64 categories, and its 256-bin index.
const GHistIndex& categorical_index_for(int64_t missing) {
  const auto build = [](double missing_rate) {
    const DMatrix dm = make_matrix(missing_rate, 64);
    return build_gradient_index_with(dm, *build_cuts(dm, 256), 0.2);
  };
  static const GHistIndex dense = build(0.0);
  static const GHistIndex sparse = build(0.3);
  return missing == 0 ? dense : sparse;
}

// The root split by every other category of column 0, the categorical counterpart.
void BM_PartitionRootCategorical(benchmark::State& state) {
  SplitTask task;
  task.cat_bits = {0x5555'5555u, 0x5555'5555u};
  time_root_split(state, categorical_index_for(state.range(0)), task);
}

// The batch that splits every node of depth d (heap numbering) at the middle bin of feature d.
std::vector<SplitTask> depth_batch(const GHistIndex& gidx, uint32_t depth) {
  std::vector<SplitTask> tasks;
  const uint64_t first = (uint64_t{1} << depth) - 1;
  for (uint64_t nid = first; nid < 2 * first + 1; ++nid) {
    SplitTask& task = tasks.emplace_back();
    task.nid = nid;
    task.left = 2 * nid + 1;
    task.right = 2 * nid + 2;
    task.fid = depth;
    task.split_bin = gidx.cuts.feature_bins(depth) / 2;
  }
  return tasks;
}

// One batch that splits all 2^d nodes of depth d, timed inside the install that first grows the
// depths above it, so that the pool is as warm as between the levels of a tree.
void BM_PartitionDepth(benchmark::State& state) {
  const GHistIndex& gidx = index_for(state.range(0));
  const auto depth = static_cast<uint32_t>(state.range(2));
  std::vector<std::vector<SplitTask>> batches;
  for (uint32_t d = 0; d <= depth; ++d) batches.push_back(depth_batch(gidx, d));
  Partitioner partitioner(gidx.n_rows);
  Pool& workers = pool(threads_of(state));
  for (auto _ : state) {
    const double seconds = workers.install([&] {
      partitioner.reset();
      for (uint32_t d = 0; d < depth; ++d) partitioner.split_all(batches[d], gidx);
      const auto start = std::chrono::steady_clock::now();
      partitioner.split_all(batches[depth], gidx);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(partitioner.rows().data());
  }
}

// Tree shapes: 0 depth 6, 1 depth 10, 2 loss-guided with 64 leaves.
TrainParam tree_param(int64_t shape) {
  TrainParam p;
  p.eta = 0.3f;
  p.max_depth = shape == 0 ? 6 : shape == 1 ? 10 : 0;
  p.max_leaves = shape == 2 ? 64 : 0;
  p.is_lossguide = shape == 2;
  p.max_bin = 256;
  p.min_child_weight = 1.0f;
  p.lambda = 1.0f;
  p.colsample_bytree = p.colsample_bylevel = p.colsample_bynode = 1.0f;
  p.max_cat_to_onehot = 4;
  p.max_cat_threshold = 64;
  p.max_cached_hist_node = kDefaultMaxCachedHistNode;
  return p;
}

// One whole tree per iteration on a warm grower (one tree grown before timing), prediction
// update included.
void BM_GrowTree(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const TrainParam param = tree_param(state.range(2));
  const auto threads = static_cast<uint32_t>(threads_of(state));
  HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1);
  std::vector<float> predictions(dm.num_row(), 0.5f);
  Mt19937 rng(1);
  RegTree warm = RegTree::new_multi(dm.num_col(), 1);
  grower.grow(threads, rng, gpair, warm);
  uint64_t nodes = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    grower.reset();
    RegTree tree = RegTree::new_multi(dm.num_col(), 1);
    grower.grow(threads, rng, gpair, tree);
    grower.update_predictions(tree, predictions, 1, 0, 1.0f);
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
    nodes = tree.num_nodes();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["allocs_per_tree"] = static_cast<double>(allocations);
}

// One boosting round as the tree booster runs it: a fresh grower borrowing the fit's histogram
// store, one tree, the prediction update.
void BM_GrowRound(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  const GHistIndex& gidx = index_for(state.range(0));
  const std::vector<GradientPair>& gpair = gpair_for();
  const TrainParam param = tree_param(state.range(2));
  const auto threads = static_cast<uint32_t>(threads_of(state));
  std::vector<float> predictions(dm.num_row(), 0.5f);
  Mt19937 rng(1);
  HistStore store;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    HistGrower grower = HistGrower::new_multi(param, gidx, dm, 1, &store);
    RegTree tree = RegTree::new_multi(dm.num_col(), 1);
    grower.grow(threads, rng, gpair, tree);
    grower.update_predictions(tree, predictions, 1, 0, 1.0f);
    benchmark::DoNotOptimize(predictions.data());
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs_per_round"] = static_cast<double>(allocations);
}

void missing_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"missing", "threads"});
  for (const int64_t missing : {0, 1}) {
    for (const int64_t threads : {1, 0}) b->Args({missing, threads});
  }
  b->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HistReference)
    ->ArgNames({"missing"})
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistRoot)->Apply(missing_and_threads);
BENCHMARK(BM_HistNode)
    ->ArgNames({"missing", "threads", "depth"})
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 3, 5}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionRoot)->Apply(missing_and_threads);
BENCHMARK(BM_PartitionRootCategorical)->Apply(missing_and_threads);
BENCHMARK(BM_PartitionDepth)
    ->ArgNames({"missing", "threads", "depth"})
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 2, 3, 5}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowTree)
    ->ArgNames({"missing", "threads", "shape"})
    ->ArgsProduct({{0, 1}, {1, 0}, {0, 1, 2}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowRound)
    ->ArgNames({"missing", "threads", "shape"})
    ->ArgsProduct({{0, 1}, {1, 0}, {0, 1, 2}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::bench
