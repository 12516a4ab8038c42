// Per-call cost of the worker pools: an empty install, a loop of 64 chunks (empty, or each
// summing 4096 floats), and short loops with serial work of the caller between them, beside
// the same calls on a oneTBB task_arena as the baseline.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <map>
#include <memory>
#include <numeric>
#include <vector>

#include "kestrum/threading.h"

namespace kestrum::bench {
namespace {

constexpr size_t kChunks = 64;
constexpr size_t kChunkSize = 4096;

// An arena of `threads` slots, the caller's included, as a pool of that many workers.
tbb::task_arena& arena(size_t threads) {
  static std::map<size_t, std::unique_ptr<tbb::task_arena>> arenas;
  auto& slot = arenas[threads];
  if (!slot) slot = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  return *slot;
}

// The chunks' data and one result slot per chunk; `sum` false leaves each chunk empty.
struct ChunkWork {
  explicit ChunkWork(bool sum) : sum(sum), values(kChunks * kChunkSize), sums(kChunks) {
    std::iota(values.begin(), values.end(), 0.0f);
  }
  void run(size_t chunk) {
    if (!sum) return;
    const float* begin = values.data() + chunk * kChunkSize;
    sums[chunk] = std::accumulate(begin, begin + kChunkSize, 0.0f);
  }
  bool sum;
  std::vector<float> values;
  std::vector<float> sums;
};

void BM_PoolInstallEmpty(benchmark::State& state) {
  Pool& p = pool(state.range(0));
  for (auto _ : state) p.install([] {});
}

void BM_TbbArenaExecuteEmpty(benchmark::State& state) {
  tbb::task_arena& a = arena(state.range(0));
  for (auto _ : state) a.execute([] {});
}

// Hands the empty task to the arena's workers and waits, as install does.
void BM_TbbArenaEnqueueEmpty(benchmark::State& state) {
  tbb::task_arena& a = arena(state.range(0));
  tbb::task_group group;
  for (auto _ : state) {
    a.enqueue(group.defer([] {}));
    a.execute([&] { group.wait(); });
  }
}

// The loops run inside the pool, as a grower's loops do.
void BM_PoolChunks(benchmark::State& state) {
  ChunkWork work(state.range(1) != 0);
  pool(state.range(0)).install([&] {
    for (auto _ : state) {
      parallel_for_chunks(kChunks * kChunkSize, kChunkSize,
                          [&](size_t chunk, size_t, size_t) { work.run(chunk); });
      benchmark::ClobberMemory();
    }
  });
}

void BM_TbbArenaChunks(benchmark::State& state) {
  ChunkWork work(state.range(1) != 0);
  arena(state.range(0)).execute([&] {
    for (auto _ : state) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, kChunks), [&](const auto& r) {
        for (size_t chunk = r.begin(); chunk < r.end(); ++chunk) work.run(chunk);
      });
      benchmark::ClobberMemory();
    }
  });
}

// A linear-booster round's shape: 40 short loops (49 chunks of 4096 floats) with a serial pass
// of the caller over 200000 floats after each. Idle workers must not slow the serial passes.
constexpr size_t kGapLoops = 40;
constexpr size_t kGapChunks = 49;
constexpr size_t kGapSerial = 200000;

struct GapWork {
  GapWork() : values(kGapChunks * kChunkSize, 1.0f), sums(kGapChunks), serial(kGapSerial, 1.0f) {}
  void chunk(size_t c) {
    const float* begin = values.data() + c * kChunkSize;
    sums[c] = std::accumulate(begin, begin + kChunkSize, 0.0f);
  }
  void serial_pass() {
    for (float& v : serial) v = v * 0.999f + 0.001f;
    benchmark::ClobberMemory();
  }
  std::vector<float> values;
  std::vector<float> sums;
  std::vector<float> serial;
};

// Per iteration, kGapLoops runs of `loop` over the chunks, each followed by the serial pass.
template <class Loop>
void time_gaps(benchmark::State& state, GapWork& work, Loop&& loop) {
  for (auto _ : state) {
    for (size_t i = 0; i < kGapLoops; ++i) {
      loop();
      work.serial_pass();
    }
  }
}

void BM_SerialGapsOnly(benchmark::State& state) {
  GapWork work;
  time_gaps(state, work, [&] {
    for (size_t c = 0; c < kGapChunks; ++c) work.chunk(c);
  });
}

void BM_PoolLoopsWithSerialGaps(benchmark::State& state) {
  GapWork work;
  pool(state.range(0)).install([&] {
    time_gaps(state, work, [&] {
      parallel_for_chunks(kGapChunks * kChunkSize, kChunkSize,
                          [&](size_t c, size_t, size_t) { work.chunk(c); });
    });
  });
}

void BM_TbbLoopsWithSerialGaps(benchmark::State& state) {
  GapWork work;
  arena(state.range(0)).execute([&] {
    time_gaps(state, work, [&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, kGapChunks), [&](const auto& r) {
        for (size_t c = r.begin(); c < r.end(); ++c) work.chunk(c);
      });
    });
  });
}

void on_threads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(2)->Arg(8)->UseRealTime();
}

void on_threads_and_work(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "sum"})->ArgsProduct({{2, 8}, {0, 1}})->UseRealTime();
}

void on_threads_with_gaps(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PoolInstallEmpty)->Apply(on_threads);
BENCHMARK(BM_TbbArenaExecuteEmpty)->Apply(on_threads);
BENCHMARK(BM_TbbArenaEnqueueEmpty)->Apply(on_threads);
BENCHMARK(BM_PoolChunks)->Apply(on_threads_and_work);
BENCHMARK(BM_TbbArenaChunks)->Apply(on_threads_and_work);
BENCHMARK(BM_SerialGapsOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolLoopsWithSerialGaps)->Apply(on_threads_with_gaps);
BENCHMARK(BM_TbbLoopsWithSerialGaps)->Apply(on_threads_with_gaps);

}  // namespace
}  // namespace kestrum::bench
