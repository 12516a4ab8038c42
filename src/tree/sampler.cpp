// Uniform and gradient-based row sampling over the chunked congruential stream.
#include "tree/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrum {

// The product is taken in float and truncated, so n = 10 with subsample 0.55 gives 5.5 and then 5.
// A NaN or non-positive product fails the `m > 0` test and gives 0.
uint64_t row_sample_size(uint64_t n, float subsample) {
  const float m = static_cast<float>(n) * subsample;
  if (!(m > 0.0f)) return 0;
  // The literal is 2^64. Converting a float at or above it to uint64_t is undefined, so those
  // values saturate instead.
  if (m >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(m);
}

uint64_t row_stream::chunk_start(uint64_t seed, uint64_t chunk) {
  // seed x 16807^(4096 chunk), wrapping mod 2^64, by repeated squaring.
  uint64_t base = kMultiplier;
  uint64_t exponent = chunk * kRowStreamChunk;
  uint64_t x = seed;
  while (exponent != 0) {
    if (exponent & 1u) x *= base;
    base *= base;
    exponent >>= 1;
  }
  // Keeping the low 63 bits and mapping 0 to 1 gives a nonzero state, because a multiplicative
  // stream started at 0 would stay 0.
  x &= kLow63;
  return x == 0 ? 1 : x;
}

// Searches the sorted weights for a u where the expected kept count, the sum of min(1, w/u),
// equals m. For weights {1,1,4} and m = 2, mid = 1 has draws 1 and prefix 2, so u = 2, which lies
// in (1, 4]. The float-max sentinel bounds the last interval.
float sampling_threshold(std::span<const float> weights, uint64_t m) {
  const size_t n = weights.size();
  std::vector<float> s(weights.begin(), weights.end());
  // Plain `<`: weights that do not compare (NaN) count as equal.
  std::ranges::stable_sort(s, [](float a, float b) { return a < b; });
  s.push_back(std::numeric_limits<float>::max());
  std::vector<float> prefix(n);
  float running = 0.0f;
  for (size_t k = 0; k < n; ++k) prefix[k] = running += s[k];

  const auto mf = static_cast<float>(m);
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(n) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const auto i = static_cast<size_t>(mid);
    // Draws left for rows 0..mid once the heavier rows are kept for sure.
    const float draws = mf - static_cast<float>(static_cast<int64_t>(n) - 1 - mid);
    // With too few draws left for the heavier rows, the threshold must cut higher up.
    if (draws <= 0.0f) {
      lo = mid + 1;
      continue;
    }
    const float u = prefix[i] / draws;
    if (s[i] < u && u <= s[i + 1]) return u;
    if (s[i] >= u) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // If no interval matched, the total weight is spread evenly over the m draws.
  return (n == 0 ? 0.0f : prefix[n - 1]) / mf;
}

void RowSampler::sample(std::span<GradientPair> gpair, uint64_t seed, size_t n_threads) const {
  const uint64_t m = row_sample_size(gpair.size(), subsample_);
  // Nothing is sampled when m covers every row, for example at subsample 1.
  if (m >= gpair.size()) return;
  if (sampling_method_ == SamplingMethod::GradientBased) {
    gradient_based(gpair, seed, m, n_threads);
  } else {
    uniform(gpair, seed, n_threads);
  }
}

void RowSampler::uniform(std::span<GradientPair> gpair, uint64_t seed, size_t n_threads) const {
  const auto keep = static_cast<double>(subsample_);
  pool(n_threads).install([&] {
    for_each_row_indexed(gpair, seed, [keep](GradientPair& pair, size_t, uint64_t x) {
      // The negated test also drops the row when keep is NaN.
      if (!(keep > row_stream::to_f64(x))) pair = GradientPair{};
    });
  });
}

void RowSampler::gradient_based(std::span<GradientPair> gpair, uint64_t seed, uint64_t m,
                                size_t n_threads) const {
  if (m == 0) {
    std::ranges::fill(gpair, GradientPair{});
    return;
  }
  std::vector<float> weights(gpair.size());
  for (size_t i = 0; i < gpair.size(); ++i) {
    const auto [g, h] = gpair[i];
    // The weight is sqrt(0.1·h² + g²), so a row with large gradient or hessian is more likely to
    // be kept.
    weights[i] = std::sqrt((h * 0.1f) * h + g * g);
  }
  float u = sampling_threshold(weights, m);
  const bool drop_all = std::isinf(u);
  // Keeps probabilities finite when the threshold is (close to) 0; a NaN threshold stays NaN.
  if (std::abs(u) < 1e-6f) u = std::copysign(1e-6f, u);
  pool(n_threads).install([&] {
    for_each_row_indexed(gpair, seed, [&](GradientPair& pair, size_t row, uint64_t x) {
      // A row is kept with probability p and scaled by 1/p, so its expected contribution is
      // unchanged. A row with p ≥ 1 is kept as it is. A NaN p fails both tests and is zeroed.
      const float p = drop_all ? 0.0f : weights[row] / u;
      if (p >= 1.0f) return;
      if (p > 0.0f && row_stream::to_f32(x) <= p) {
        pair = GradientPair{pair.grad / p, pair.hess / p};
      } else {
        pair = GradientPair{};
      }
    });
  });
}

}  // namespace kestrum
