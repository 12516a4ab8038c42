// Shared inputs of the data benchmarks: a fixed-seed 200000 x 40 matrix, dense or with about 30%
// of its cells missing, the streaming baseline every data build is measured against, and the
// argument set they all run over.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "kestrum/algorithm.h"
#include "kestrum/data/cuts.h"
#include "kestrum/data/dmatrix.h"
#include "kestrum/data/gradient_index.h"
#include "kestrum/rng.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/threading.h"

namespace kestrum::bench {

inline constexpr uint64_t kRows = 200000;
inline constexpr uint64_t kCols = 40;

// Uniform values in [0, 1); a cell is NaN (missing) with probability missing_rate. With
// `categories` > 0, column 0 holds category codes 0 .. categories - 1 instead and is typed
// categorical.
inline DMatrix make_matrix(double missing_rate, uint32_t categories = 0) {
  Mt19937 rng(42);
  std::vector<float> values(kRows * kCols);
  for (float& v : values) {
    v = static_cast<float>(rng.next_f64());
    if (rng.next_f64() < missing_rate) v = std::numeric_limits<float>::quiet_NaN();
  }
  if (categories > 0) {
    for (uint64_t r = 0; r < kRows; ++r) {
      float& v = values[r * kCols];
      v = std::floor(v * static_cast<float>(categories));
    }
  }
  DMatrix dm = *DMatrix::from_dense(values, kRows, kCols, std::numeric_limits<float>::quiet_NaN());
  if (categories > 0) {
    std::vector<FeatureType> types(kCols, FeatureType::Numerical);
    types[0] = FeatureType::Categorical;
    if (!dm.set_feature_types(types)) std::abort();
  }
  return dm;
}

// The matrix of a benchmark argument: 0 dense, 1 with 30% missing. Built once per process.
inline const DMatrix& matrix_for(int64_t missing) {
  static const DMatrix dense = make_matrix(0.0);
  static const DMatrix sparse = make_matrix(0.3);
  return missing == 0 ? dense : sparse;
}

// The 256-bin index of a benchmark argument's matrix, built once per process.
inline const GHistIndex& index_for(int64_t missing) {
  static const GHistIndex dense =
      build_gradient_index_with(matrix_for(0), *build_cuts(matrix_for(0), 256), 0.2);
  static const GHistIndex sparse =
      build_gradient_index_with(matrix_for(1), *build_cuts(matrix_for(1), 256), 0.2);
  return missing == 0 ? dense : sparse;
}

// Squared-error pairs at the labels' mean, the first round's prediction: gradients of both signs,
// as real rounds see them. Pairs of one sign make the sign tests of the gain code predictable and
// the benchmarks faster than a fit.
inline std::vector<GradientPair> pairs_at_mean(std::span<const float> labels) {
  double sum = 0.0;
  for (const float y : labels) sum += y;
  const auto mean = static_cast<float>(sum / static_cast<double>(labels.size()));
  std::vector<GradientPair> out;
  out.reserve(labels.size());
  for (const float y : labels) out.push_back({mean - y, 1.0f});
  return out;
}

// One parallel pass reading every stored value once: sums of 4096-entry chunks, collected per
// chunk and added in order, on the same pool as the index build.
inline double streaming_sum(const DMatrix& dm) {
  constexpr size_t kChunk = 4096;
  return pool(num_threads()).install([&] {
    const size_t n = dm.values.size();
    std::vector<double> sums(ceil_div(n, kChunk));
    parallel_for_chunks(n, kChunk, [&](size_t chunk, size_t begin, size_t end) {
      double sum = 0.0;
      for (size_t k = begin; k < end; ++k) sum += dm.values[k];
      sums[chunk] = sum;
    });
    double total = 0.0;
    for (const double s : sums) total += s;
    return total;
  });
}

// The floor for any pass over the data; each benchmark file registers it under its own name,
// beside the builds it is compared with.
inline void streaming_baseline(benchmark::State& state) {
  const DMatrix& dm = matrix_for(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(streaming_sum(dm));
}

// Both matrices, timed by the wall clock since the work runs on the pool's threads; the CPU
// column counts every thread of the process, which on a shared machine is the steadier figure.
inline void on_both_matrices(benchmark::internal::Benchmark* b) {
  b->ArgName("missing")->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(
      benchmark::kMillisecond);
}

}  // namespace kestrum::bench
