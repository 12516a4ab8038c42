// Row subsampling for the histogram grower, done in place on the gradient pairs: rows left out
// become (0, 0); gradient-based sampling also rescales kept rows by their keep probability.
#pragma once

#include <cstdint>
#include <span>

#include "kestrum/parameters/tree.h"
#include "kestrum/stats/gradient_pair.h"
#include "kestrum/threading.h"

namespace kestrum {

// Rows per stream chunk: chunk start states are computed directly, so chunks run in parallel
// and results do not depend on the thread count.
inline constexpr size_t kRowStreamChunk = 4096;

// Rows kept: (n as f32) x subsample, truncated and saturated into u64 (negative or NaN: 0).
uint64_t row_sample_size(uint64_t n, float subsample);

// The multiplicative congruential stream (x -> 16807 x mod 2^63) that decides each row.
namespace row_stream {
inline constexpr uint64_t kMultiplier = 16807;
inline constexpr uint64_t kLow63 = ~(uint64_t{1} << 63);

// State before the first row of chunk `chunk`.
uint64_t chunk_start(uint64_t seed, uint64_t chunk);
inline uint64_t next(uint64_t x) { return (x * kMultiplier) & kLow63; }
// The row's value in [0, 1), in f64 and in f32.
inline double to_f64(uint64_t x) {
  const double u = static_cast<double>(x) * 0x1p-63;
  return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;
}
inline float to_f32(uint64_t x) {
  const float u = static_cast<float>(x) * 0x1p-63f;
  return u >= 1.0f ? 0x1.fffffep-1f : u;
}
}  // namespace row_stream

// Calls `step(pair, row, x)` for every pair, x being the row's stream state, in parallel over
// 4096-row chunks of the current pool; every row advances the stream.
template <class Step>
void for_each_row_indexed(std::span<GradientPair> gpair, uint64_t seed, Step&& step) {
  // 16807^4: four interleaved lanes break the multiply chain without changing any value.
  constexpr uint64_t kMultiplier4 = 79792266297612001u;
  parallel_for_chunks(gpair.size(), kRowStreamChunk, [&](size_t chunk, size_t begin, size_t end) {
    uint64_t x = row_stream::chunk_start(seed, chunk);
    size_t row = begin;
    if (end - begin >= 4) {
      uint64_t l0 = row_stream::next(x);
      uint64_t l1 = row_stream::next(l0);
      uint64_t l2 = row_stream::next(l1);
      uint64_t l3 = row_stream::next(l2);
      for (; row + 4 <= end; row += 4) {
        step(gpair[row], row, l0);
        step(gpair[row + 1], row + 1, l1);
        step(gpair[row + 2], row + 2, l2);
        step(gpair[row + 3], row + 3, l3);
        x = l3;
        l0 = (l0 * kMultiplier4) & row_stream::kLow63;
        l1 = (l1 * kMultiplier4) & row_stream::kLow63;
        l2 = (l2 * kMultiplier4) & row_stream::kLow63;
        l3 = (l3 * kMultiplier4) & row_stream::kLow63;
      }
    }
    for (; row < end; ++row) {
      x = row_stream::next(x);
      step(gpair[row], row, x);
    }
  });
}

// The threshold u at which the expected kept count, sum of min(1, w / u), equals `m`.
float sampling_threshold(std::span<const float> weights, uint64_t m);

class RowSampler {
 public:
  RowSampler(float subsample, SamplingMethod method)
      : subsample_(subsample), sampling_method_(method) {}

  // Samples `gpair` in place with the stream of `seed`, on the pool for `n_threads`. Leaves
  // the pairs alone when the sample size is the whole vector. Identical for any thread count.
  void sample(std::span<GradientPair> gpair, uint64_t seed, size_t n_threads) const;

  float subsample() const { return subsample_; }
  SamplingMethod sampling_method() const { return sampling_method_; }

 private:
  void uniform(std::span<GradientPair> gpair, uint64_t seed, size_t n_threads) const;
  void gradient_based(std::span<GradientPair> gpair, uint64_t seed, uint64_t m,
                      size_t n_threads) const;

  float subsample_;
  SamplingMethod sampling_method_;
};

}  // namespace kestrum
