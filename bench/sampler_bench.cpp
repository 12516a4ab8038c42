// Cost of row sampling on 2000000 gradient pairs, uniform and gradient-based, at the machine's
// thread count, beside one parallel copy of the pairs (the booster copies them before sampling).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "kestrum/rng.h"
#include "kestrum/threading.h"
#include "kestrum/tree/row_sampler.h"

namespace kestrum::bench {
namespace {

constexpr size_t kPairs = 2000000;

const std::vector<GradientPair>& pairs() {
  static const std::vector<GradientPair> p = [] {
    Mt19937 rng(11);
    std::vector<GradientPair> out(kPairs);
    for (auto& g : out) {
      g = GradientPair{static_cast<float>(rng.next_f64() - 0.5),
                       static_cast<float>(rng.next_f64())};
    }
    return out;
  }();
  return p;
}

void BM_SamplerCopyBaseline(benchmark::State& state) {
  std::vector<GradientPair> work(kPairs);
  for (auto _ : state) {
    pool(num_threads()).install([&] {
      parallel_for_chunks(kPairs, kRowStreamChunk, [&](size_t, size_t begin, size_t end) {
        std::copy(pairs().begin() + begin, pairs().begin() + end, work.begin() + begin);
      });
    });
    benchmark::DoNotOptimize(work.data());
  }
}

// The copy is part of the timed loop, as in the booster.
void BM_RowSampler(benchmark::State& state) {
  const auto method = static_cast<SamplingMethod>(state.range(0));
  const RowSampler sampler(0.5f, method);
  std::vector<GradientPair> work(kPairs);
  uint64_t seed = 1;
  for (auto _ : state) {
    pool(num_threads()).install([&] {
      parallel_for_chunks(kPairs, kRowStreamChunk, [&](size_t, size_t begin, size_t end) {
        std::copy(pairs().begin() + begin, pairs().begin() + end, work.begin() + begin);
      });
    });
    sampler.sample(work, seed++, num_threads());
    benchmark::DoNotOptimize(work.data());
  }
}

BENCHMARK(BM_SamplerCopyBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSampler)
    ->ArgName("gradient_based")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::bench
