// Row sampling: the sample size, the per-row stream across chunks, uniform and gradient-based
// keeping with their thresholds, NaN gradients, and the same result at any thread count.
#include "kestrum/tree/row_sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "kestrum/rng.h"

namespace kestrum {
namespace {

// Masks off the top bit, so `x & kLow63` is x mod 2^63.
constexpr uint64_t kLow63 = (uint64_t{1} << 63) - 1;

// The stream as one plain sequence: x(r + 1) = 16807 x(r) mod 2^63, from x(0) = seed mod 2^63
// (or 1 when that is 0); row r uses x(r + 1).
std::vector<uint64_t> sequential_stream(uint64_t seed, size_t n) {
  // Only the low 63 bits of the seed count. For example, seed 2^63 + 5 starts at 5.
  uint64_t x = seed & kLow63;
  // Zero is a fixed point of the multiply: 16807 × 0 stays 0 for every row, so the stream restarts
  // from 1 instead.
  if (x == 0) x = 1;
  std::vector<uint64_t> out(n);
  // The product wraps mod 2^64, and 2^63 divides 2^64, so masking afterwards still gives the exact
  // product mod 2^63. `out[r]` holds x(r + 1). With seed 1, `out[0]` is 16807.
  for (size_t r = 0; r < n; ++r) out[r] = x = (x * 16807u) & kLow63;
  return out;
}

// The same seed always gives the same pairs, so a test can sample a copy and compare it with the
// original. Gradients are spread around 0 so that both signs occur.
std::vector<GradientPair> random_pairs(size_t n, uint32_t seed) {
  Mt19937 rng(seed);
  std::vector<GradientPair> pairs(n);
  for (auto& p : pairs) {
    p.grad = static_cast<float>(rng.next_f64() * 4.0 - 2.0);
    p.hess = static_cast<float>(rng.next_f64());
  }
  return pairs;
}

// Compares bit patterns instead of using ==, so a NaN matches itself and -0 differs from +0. A row
// that sampling left alone therefore matches exactly.
bool bit_equal(const std::vector<GradientPair>& a, const std::vector<GradientPair>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i].grad) != std::bit_cast<uint32_t>(b[i].grad) ||
        std::bit_cast<uint32_t>(a[i].hess) != std::bit_cast<uint32_t>(b[i].hess)) {
      return false;
    }
  }
  return true;
}

// Uses ==, so a -0 gradient or hessian still counts as a dropped row.
bool is_zero(const GradientPair& p) { return p.grad == 0.0f && p.hess == 0.0f; }

// The sample size is n × subsample computed in f32 and truncated toward zero. For example, 3 ×
// 0.99 = 2.97 gives 2 and 7 × 0.5 = 3.5 gives 3. Negative and NaN fractions give 0. 2^24 + 1 has
// no exact f32, so it rounds to 2^24. 2 × the largest u64 saturates instead of wrapping.
TEST(RowSampleSize, TruncatedF32Product) {
  struct Case {
    const char* name;
    uint64_t n;
    float subsample;
    uint64_t m;
  };
  const Case cases[] = {
      {"whole", 10, 1.0f, 10},
      {"0.99 of 3 truncates", 3, 0.99f, 2},
      {"half", 7, 0.5f, 3},
      {"empty", 0, 0.5f, 0},
      {"negative", 10, -0.5f, 0},
      {"NaN", 10, std::numeric_limits<float>::quiet_NaN(), 0},
      {"f32 rounds the count up", 16777217, 1.0f, 16777216},
      {"saturates", std::numeric_limits<uint64_t>::max(), 2.0f,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_sample_size(c.n, c.subsample), c.m);
  }
}

// `chunk_start(seed, k)` must equal the value just before the first row of chunk k. That is
// `stream[k × kRowStreamChunk - 1]`, so a thread can begin any chunk without stepping through the
// earlier rows.
TEST(RowStream, ChunkStartsJoinIntoOneSequence) {
  // The last seed has its top bit set, which checks that `chunk_start` drops that bit the same way
  // the reference does.
  const uint64_t seeds[] = {1, 12345, 4294967295u, (uint64_t{1} << 63) + 5};
  for (const uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    const std::vector<uint64_t> stream = sequential_stream(seed, 3 * kRowStreamChunk);
    EXPECT_EQ(row_stream::chunk_start(seed, 0), seed & kLow63);
    EXPECT_EQ(row_stream::chunk_start(seed, 1), stream[kRowStreamChunk - 1]);
    EXPECT_EQ(row_stream::chunk_start(seed, 2), stream[2 * kRowStreamChunk - 1]);
  }
  // Multiples of 2^63 restart every chunk from 1.
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1} << 63}) {
    // Both seeds mask to 0, and since 0 would stay 0, every chunk starts at 1.
    for (uint64_t chunk : {0u, 1u, 5u}) EXPECT_EQ(row_stream::chunk_start(seed, chunk), 1u);
  }
}

TEST(RowStream, ValuesStayBelowOne) {
  // Stream values map to [0, 1) by scaling with 2^-63.
  EXPECT_EQ(row_stream::to_f64(16807), 16807.0 * 0x1p-63);
  // A plain conversion of 2^63 - 1 to double would round to 2^63 and give exactly 1.0. The
  // expected value is instead the largest double below 1.
  EXPECT_EQ(row_stream::to_f64(kLow63), 1.0 - 0x1p-53);
  // Likewise in f32, the top value lands on the largest float below 1, never 1.0f.
  EXPECT_EQ(row_stream::to_f32(kLow63), 1.0f - 0x1p-24f);
  // 2^62 × 2^-63 is exactly one half in f32.
  EXPECT_EQ(row_stream::to_f32(uint64_t{1} << 62), 0.5f);
}

// A fraction of 1 or more keeps every row under both methods, and no pair is rescaled or zeroed.
TEST(RowSampler, LeavesPairsAloneWhenEveryRowIsKept) {
  const std::vector<GradientPair> original = random_pairs(100, 1);
  for (const auto method : {SamplingMethod::Uniform, SamplingMethod::GradientBased}) {
    std::vector<GradientPair> pairs = original;
    RowSampler(1.0f, method).sample(pairs, 77, 2);
    EXPECT_TRUE(bit_equal(pairs, original));
    RowSampler(1.5f, method).sample(pairs, 77, 2);
    EXPECT_TRUE(bit_equal(pairs, original));
  }
}

TEST(RowSampler, UniformKeepsRowsWhoseStreamValueIsBelowTheFraction) {
  // 100 extra rows after three full chunks cover chunk starts 1 to 3 and a partial last chunk.
  const size_t n = 3 * kRowStreamChunk + 100;
  const std::vector<GradientPair> original = random_pairs(n, 2);
  const std::vector<uint64_t> stream = sequential_stream(1, n);
  std::vector<GradientPair> pairs = original;
  RowSampler(0.5f, SamplingMethod::Uniform).sample(pairs, 1, 4);
  size_t kept = 0;
  for (size_t r = 0; r < n; ++r) {
    // Uniform rule: a row is kept when the fraction is strictly greater than its stream value
    // scaled to [0, 1) in double. Dropped rows become +0 in both fields.
    const bool keep = 0.5 > static_cast<double>(stream[r]) * 0x1p-63;
    if (keep) {
      ++kept;
      EXPECT_TRUE(bit_equal({pairs[r]}, {original[r]})) << r;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(pairs[r].grad), 0u) << r;
      EXPECT_EQ(std::bit_cast<uint32_t>(pairs[r].hess), 0u) << r;
    }
  }
  EXPECT_FALSE(is_zero(pairs[0]));  // 16807 x 2^-63 is tiny
  // Allows 0.03 around the expected share of one half over 3172 rows.
  EXPECT_NEAR(static_cast<double>(kept) / n, 0.5, 0.03);
}

// Each chunk has its own start value, so how chunks are shared among threads must not change any
// row's draw.
TEST(RowSampler, IdenticalForAnyThreadCount) {
  const size_t n = 5 * kRowStreamChunk + 17;
  const std::vector<GradientPair> original = random_pairs(n, 3);
  for (const auto method : {SamplingMethod::Uniform, SamplingMethod::GradientBased}) {
    SCOPED_TRACE(static_cast<int>(method));
    const RowSampler sampler(0.3f, method);
    std::vector<GradientPair> one = original;
    sampler.sample(one, 987654321, 1);
    // Makes sure sampling changed something, so the equality checks below are not trivially true.
    EXPECT_FALSE(bit_equal(one, original));
    for (const size_t threads : {2u, 8u}) {
      std::vector<GradientPair> many = original;
      sampler.sample(many, 987654321, threads);
      EXPECT_TRUE(bit_equal(one, many)) << threads << " threads";
    }
  }
}

// The threshold u is the value at which the sum over rows of min(1, w / u) equals m. For example,
// {1, 1, 1, 1, 10} with m = 2 gives u = 4: four rows at 1/4, and 10 / 4 capped at 1.
TEST(SamplingThreshold, ExpectedKeptCountEqualsTheSampleSize) {
  struct Case {
    const char* name;
    std::vector<float> weights;
    uint64_t m;
    float u;
  };
  const float max = std::numeric_limits<float>::max();
  const Case cases[] = {
      // 4 x 1/4 + the heavy row kept for sure = 2.
      {"one heavy row", {1, 1, 1, 1, 10}, 2, 4.0f},
      {"order does not matter", {10, 1, 1, 1, 1}, 2, 4.0f},
      // 1/3 + 2/3 + 1 + 1 = 3.
      {"interior threshold", {4, 3, 2, 1}, 3, 3.0f},
      // Ends at the last position: 8 / 2.
      {"equal weights", {2, 2, 2, 2}, 2, 4.0f},
      // No position matches: the total over m.
      {"fallback to the total", {0, 0, 0, 5}, 1, 5.0f},
      {"infinite weight", {1, INFINITY}, 1, INFINITY},
      // 1/2 + 1/2 + 1: the largest finite weight is kept for sure.
      {"largest finite weight", {1, 1, max}, 2, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sampling_threshold(c.weights, c.m), c.u);
  }
}

TEST(SamplingThreshold, NegativeZeroAndNaNTakeTheComparisonSort) {
  // A sign bit (here on -0) leaves the bit-pattern sort for the comparison sort; both must agree.
  std::vector<float> positive(1001);
  // 7919 shares no factor with 1000, so i × 7919 mod 1000 visits each residue once. The first 1000
  // weights are 1 to 1000 in shuffled order, and the last stays +0.
  for (size_t i = 0; i < 1000; ++i) positive[i] = static_cast<float>((i * 7919) % 1000 + 1);
  std::vector<float> negative_zero = positive;
  // Only the sign bit differs from `positive`, so the two calls must return the same threshold.
  negative_zero[1000] = -0.0f;
  for (const uint64_t m : {1u, 10u, 500u, 1000u}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(sampling_threshold(negative_zero, m), sampling_threshold(positive, m));
  }
  // 0 + 1/3 + 2/3 + 1 + 1 = 3.
  const std::vector<float> small = {-0.0f, 4, 3, 2, 1};
  // The -0 row contributes nothing, and the rest follow the interior case above.
  EXPECT_EQ(sampling_threshold(small, 3), 3.0f);
  // A NaN weight among the lightest rows makes the running sums NaN.
  const std::vector<float> with_nan = {1, std::numeric_limits<float>::quiet_NaN(), 1, 10};
  EXPECT_TRUE(std::isnan(sampling_threshold(with_nan, 2)));
}

TEST(RowSampler, NaNGradientGivesTheSameResultForAnyThreadCount) {
  std::vector<GradientPair> original = random_pairs(3 * kRowStreamChunk, 6);
  // Gradient-based sampling derives a weight from the gradient, so this row's weight is NaN.
  original[100].grad = std::numeric_limits<float>::quiet_NaN();
  const RowSampler sampler(0.5f, SamplingMethod::GradientBased);
  std::vector<GradientPair> one = original;
  sampler.sample(one, 31, 1);
  // The NaN row is dropped rather than kept with NaN values.
  EXPECT_TRUE(is_zero(one[100]));
  std::vector<GradientPair> eight = original;
  sampler.sample(eight, 31, 8);
  EXPECT_TRUE(bit_equal(one, eight));
}

// Every case gives a sample size of 0, since one row at half truncates 0.5 to 0. In each case all
// rows end as zero pairs instead of being kept or divided.
TEST(RowSampler, NoRowsToKeepZeroesEverything) {
  struct Case {
    const char* name;
    size_t n;
    float subsample;
    SamplingMethod method;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"one row, half", 1, 0.5f, SamplingMethod::GradientBased},
      {"negative fraction", 50, -0.5f, SamplingMethod::GradientBased},
      {"negative fraction, uniform", 50, -0.5f, SamplingMethod::Uniform},
      {"NaN fraction", 50, nan, SamplingMethod::GradientBased},
      {"NaN fraction, uniform", 50, nan, SamplingMethod::Uniform},
      {"zero fraction, uniform", 50, 0.0f, SamplingMethod::Uniform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GradientPair> pairs = random_pairs(c.n, 9);
    RowSampler(c.subsample, c.method).sample(pairs, 5, 2);
    for (const GradientPair& p : pairs) EXPECT_TRUE(is_zero(p));
  }
}

TEST(RowSampler, GradientBasedEqualWeightsShareOneProbability) {
  struct Case {
    size_t n;
    float subsample;
  };
  // n = 3 with 0.99 truncates to 2 rows, so sampling runs.
  for (const Case c : {Case{3, 0.99f}, Case{10000, 0.3f}}) {
    SCOPED_TRACE(c.n);
    const GradientPair pair{1.0f, 1.0f};
    std::vector<GradientPair> pairs(c.n, pair);
    RowSampler(c.subsample, SamplingMethod::GradientBased).sample(pairs, 42, 2);
    // Reference: the threshold is the f32 total over m, every row's probability w / u.
    const uint64_t m = row_sample_size(c.n, c.subsample);
    // Repeats the sampler's weight expression in the same f32 order, so rounding matches. With
    // gradient and hessian both 1, every row gets the same w.
    const float w = std::sqrt((1.0f * 0.1f) * 1.0f + 1.0f);
    float total = 0.0f;
    // Summed one row at a time in f32, so the total carries the same rounding as a running sum.
    for (size_t i = 0; i < c.n; ++i) total += w;
    // For n = 3 and m = 2, u = 3w / 2, so p is about 2/3.
    const float p = w / (total / static_cast<float>(m));
    const std::vector<uint64_t> stream = sequential_stream(42, c.n);
    size_t kept = 0;
    for (size_t r = 0; r < c.n; ++r) {
      // The gradient-based rule compares in f32 with <=, unlike the strict double comparison of
      // the uniform rule.
      const float v = static_cast<float>(stream[r]) * 0x1p-63f;
      if (v <= p) {
        ++kept;
        // Kept rows are divided by p so that expected sums stay unchanged. For n = 3, both fields
        // become about 1.5.
        EXPECT_EQ(pairs[r].grad, 1.0f / p) << r;
        EXPECT_EQ(pairs[r].hess, 1.0f / p) << r;
      } else {
        EXPECT_TRUE(is_zero(pairs[r])) << r;
      }
    }
    if (c.n > 1000) {
      // Binomial(10000, 0.3): five standard deviations are about 230.
      EXPECT_NEAR(static_cast<double>(kept), static_cast<double>(m), 230.0);
    }
  }
}

// Row 10's weight is far above the threshold, so its probability caps at 1 and it is kept with
// scale 1. Row 20 has weight 0.
TEST(RowSampler, GradientBasedKeepsHeavyRowsExactly) {
  // 98 light rows, one heavy row and one empty row; half of them drawn.
  std::vector<GradientPair> pairs(100, GradientPair{0.01f, 0.01f});
  pairs[10] = GradientPair{100.0f, 1.0f};
  pairs[20] = GradientPair{0.0f, 0.0f};
  RowSampler(0.5f, SamplingMethod::GradientBased).sample(pairs, 3, 1);
  EXPECT_EQ(pairs[10].grad, 100.0f);
  EXPECT_EQ(pairs[10].hess, 1.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(pairs[20].grad), 0u);  // p = 0 never divides
  EXPECT_EQ(std::bit_cast<uint32_t>(pairs[20].hess), 0u);
  for (size_t r = 0; r < pairs.size(); ++r) {
    // Skips the two special rows and every dropped row.
    if (r == 10 || r == 20 || is_zero(pairs[r])) continue;
    // Kept light rows are scaled up by 1 / p, p being about 49 / 98.
    EXPECT_NEAR(pairs[r].grad, 0.02f, 0.001f) << r;
  }
}

// 0.2 of 20000 rows gives a sample size of 4000.
TEST(RowSampler, GradientBasedKeepsTheExpectedShare) {
  const size_t n = 20000;
  const std::vector<GradientPair> original = random_pairs(n, 4);
  std::vector<GradientPair> pairs = original;
  RowSampler(0.2f, SamplingMethod::GradientBased).sample(pairs, 2718, 3);
  size_t kept = 0;
  double weighted_grad = 0.0;
  double total_grad = 0.0;
  for (size_t r = 0; r < n; ++r) {
    // A kept row has a nonzero gradient or hessian.
    kept += is_zero(pairs[r]) ? 0 : 1;
    weighted_grad += pairs[r].grad;
    total_grad += original[r].grad;
  }
  // Expected 4000 kept; five standard deviations at most about 320.
  EXPECT_NEAR(static_cast<double>(kept), 4000.0, 320.0);
  // Rescaling makes the gradient sum unbiased.
  double abs_total = 0.0;
  for (const auto& p : original) abs_total += std::abs(p.grad);
  // Each kept gradient was multiplied by 1 / p, so the sum matches the original within 5% of the
  // total absolute gradient.
  EXPECT_NEAR(weighted_grad, total_grad, 0.05 * abs_total);
}

}  // namespace
}  // namespace kestrum
