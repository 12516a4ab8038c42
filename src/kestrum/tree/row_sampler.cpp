// Uniform and gradient-based row sampling over the chunked congruential stream.
#include "kestrum/tree/row_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kestrum {
namespace {

// Whether `w` orders like its bit pattern: sign clear and not NaN (+inf included).
bool orders_by_bits(float w) { return std::bit_cast<uint32_t>(w) <= 0x7F800000u; }

// LSD radix sort by bit pattern, 11 bits per pass, using `scratch` of the same length; a pass
// whose digit is the same for every key is skipped. Equal patterns are identical values, so the
// result is that of any stable sort.
void radix_sort_by_bits(std::span<float> values, std::span<float> scratch) {
  constexpr int kDigitBits = 11;
  constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;
  std::vector<size_t> counts(size_t{1} << kDigitBits);
  std::span<float> src = values;
  std::span<float> dst = scratch;
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    auto digit = [shift](float v) { return (std::bit_cast<uint32_t>(v) >> shift) & kDigitMask; };
    std::ranges::fill(counts, 0);
    for (const float v : src) ++counts[digit(v)];
    if (std::ranges::find(counts, src.size()) != counts.end()) continue;
    size_t offset = 0;
    for (size_t& c : counts) offset += std::exchange(c, offset);
    for (const float v : src) dst[counts[digit(v)]++] = v;
    std::swap(src, dst);
  }
  if (src.data() != values.data()) std::ranges::copy(src, values.begin());
}

// Bottom-up stable merge sort by `<`. With NaN, `<` is not a strict weak order, which the
// standard sorts require; a plain merge is well defined for any comparison and takes the left
// run's value unless the right one is strictly smaller.
void merge_sort_by_less(std::span<float> values, std::span<float> scratch) {
  const size_t n = values.size();
  std::span<float> src = values;
  std::span<float> dst = scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo;
      size_t j = mid;
      size_t k = lo;
      while (i < mid && j < hi) dst[k++] = src[j] < src[i] ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src.data() != values.data()) std::ranges::copy(src, values.begin());
}

// Sorts `values` ascending by `<`, stably: values that do not compare (NaN) count as equal.
void sort_weights(std::span<float> values, std::span<float> scratch) {
  if (std::ranges::all_of(values, orders_by_bits)) {
    radix_sort_by_bits(values, scratch);
  } else {
    merge_sort_by_less(values, scratch);
  }
}

// Branch-free: half the rows go each way, in no predictable pattern.
void keep_or_zero(GradientPair& pair, bool keep) {
  const uint32_t mask = keep ? ~0u : 0u;
  pair.grad = std::bit_cast<float>(std::bit_cast<uint32_t>(pair.grad) & mask);
  pair.hess = std::bit_cast<float>(std::bit_cast<uint32_t>(pair.hess) & mask);
}

}  // namespace

uint64_t row_sample_size(uint64_t n, float subsample) {
  const float m = static_cast<float>(n) * subsample;
  if (!(m > 0.0f)) return 0;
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
  x &= kLow63;
  return x == 0 ? 1 : x;
}

namespace {

// The threshold from `s`, which holds the n weights followed by one free slot; `s` is sorted in
// place and gets the sentinel.
float threshold_in_place(std::vector<float>& s, uint64_t m) {
  const size_t n = s.size() - 1;
  // The sort's scratch, then the running sums.
  std::vector<float> prefix(n);
  sort_weights(std::span(s).first(n), prefix);
  s[n] = std::numeric_limits<float>::max();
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
  return (n == 0 ? 0.0f : prefix[n - 1]) / mf;
}

float row_weight(const GradientPair& p) {
  return std::sqrt((p.hess * 0.1f) * p.hess + p.grad * p.grad);
}

}  // namespace

float sampling_threshold(std::span<const float> weights, uint64_t m) {
  std::vector<float> s(weights.size() + 1);
  std::ranges::copy(weights, s.begin());
  return threshold_in_place(s, m);
}

void RowSampler::sample(std::span<GradientPair> gpair, uint64_t seed, size_t n_threads) const {
  const uint64_t m = row_sample_size(gpair.size(), subsample_);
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
      keep_or_zero(pair, keep > row_stream::to_f64(x));
    });
  });
}

void RowSampler::gradient_based(std::span<GradientPair> gpair, uint64_t seed, uint64_t m,
                                size_t n_threads) const {
  if (m == 0) {
    std::ranges::fill(gpair, GradientPair{});
    return;
  }
  std::vector<float> weights(gpair.size() + 1);
  std::ranges::transform(gpair, weights.begin(), row_weight);
  float u = threshold_in_place(weights, m);
  const bool drop_all = std::isinf(u);
  // Keeps probabilities finite when the threshold is (close to) 0; a NaN threshold stays NaN.
  if (std::abs(u) < 1e-6f) u = std::copysign(1e-6f, u);
  pool(n_threads).install([&] {
    // The weights were sorted away; each row's is recomputed from its untouched pair.
    for_each_row_indexed(gpair, seed, [&](GradientPair& pair, size_t, uint64_t x) {
      const float p = drop_all ? 0.0f : row_weight(pair) / u;
      const bool certain = p >= 1.0f;
      // NaN p fails both tests. Unused quotients (p = 0 included) are masked off below.
      const bool drawn = p > 0.0f && row_stream::to_f32(x) <= p;
      const GradientPair scaled{pair.grad / p, pair.hess / p};
      GradientPair out = certain ? pair : scaled;
      keep_or_zero(out, certain || drawn);
      pair = out;
    });
  });
}

}  // namespace kestrum
