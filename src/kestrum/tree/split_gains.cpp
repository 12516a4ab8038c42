// Vectorised plain split gains. Every lane repeats the scalar gain's operations: the soft
// threshold and its square in f64, both narrowed to f32, an f32 division per side and f32 sums.
// These are correctly rounded per lane and -ffp-contract=off keeps them unfused, so the lanes
// match the scalar code; selects replace its branches, which only decide which value is kept.
#include "kestrum/tree/split_gains.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kestrum/simd_level.h"

namespace kestrum {
namespace {

constexpr float kRejected = -std::numeric_limits<float>::infinity();

// `if_true` where `pick` holds, else `if_false`, by masking the bits: both values are consumed on
// every lane, so the compiler cannot move their computation under a branch, which it would then
// refuse to vectorise (an f64 operation may trap).
inline double select(bool pick, double if_true, double if_false) {
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(pick);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(if_true) & mask) |
                               (std::bit_cast<uint64_t>(if_false) & ~mask));
}

// The gain of a side whose hessian is positive: t^2 / (H + lambda) with t the soft-thresholded G.
inline float side_gain(const PlainGain& p, double g, double h) {
  const double t = select(g > p.alpha, g - p.alpha, select(g < -p.alpha, g + p.alpha, 0.0));
  return static_cast<float>(t * t) / static_cast<float>(h + p.lambda);
}

// Written so that NaN hessians are rejected, as in the scalar test.
inline bool side_allowed(const PlainGain& p, double h) {
  return (h > 0.0) & !(h < p.min_child_weight);
}

template <bool kAccIsLeft>
inline void losses(const PlainGain& p, const CandidateSums& acc, const GradStats& total, uint32_t n,
                   float* loss) {
  constexpr float kMaxFinite = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  for (uint32_t j = 0; j < n; ++j) {
    const double rest_grad = total.sum_grad - acc.grad[j];
    const double rest_hess = total.sum_hess - acc.hess[j];
    const double lg = kAccIsLeft ? acc.grad[j] : rest_grad;
    const double lh = kAccIsLeft ? acc.hess[j] : rest_hess;
    const double rg = kAccIsLeft ? rest_grad : acc.grad[j];
    const double rh = kAccIsLeft ? rest_hess : acc.hess[j];
    const float gain = side_gain(p, lg, lh) + side_gain(p, rg, rh);
    const float change = gain - p.node_gain;
    const bool usable = side_allowed(p, lh) & side_allowed(p, rh) &
                        (std::fabs(gain) <= kMaxFinite) & (std::fabs(change) != kInfinity);
    loss[j] = usable ? change : kRejected;
  }
}

// Inlined into each build below, so that each is vectorised for its own target.
[[gnu::always_inline]] inline void losses_of(const PlainGain& gain, const CandidateSums& acc,
                                             const GradStats& total, bool acc_is_left, uint32_t n,
                                             float* loss) {
  if (acc_is_left) {
    losses<true>(gain, acc, total, n, loss);
  } else {
    losses<false>(gain, acc, total, n, loss);
  }
}

void losses_baseline(const PlainGain& gain, const CandidateSums& acc, const GradStats& total,
                     bool acc_is_left, uint32_t n, float* loss) {
  losses_of(gain, acc, total, acc_is_left, n, loss);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop built for AVX2 (four f64 or eight f32 lanes) and for AVX-512 (eight or sixteen),
// taken at those kernel levels. Chosen by hand rather than by cloned functions, whose load-time
// resolver crashes under ThreadSanitizer.
__attribute__((target("avx2"))) void losses_avx2(const PlainGain& gain, const CandidateSums& acc,
                                                 const GradStats& total, bool acc_is_left,
                                                 uint32_t n, float* loss) {
  losses_of(gain, acc, total, acc_is_left, n, loss);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void losses_avx512(
    const PlainGain& gain, const CandidateSums& acc, const GradStats& total, bool acc_is_left,
    uint32_t n, float* loss) {
  losses_of(gain, acc, total, acc_is_left, n, loss);
}
#endif

}  // namespace

void plain_loss_changes(const PlainGain& gain, const CandidateSums& acc, const GradStats& total,
                        bool acc_is_left, uint32_t n, float* loss) {
  // Other processors report only the baseline level, so they build no other variant.
#if defined(__x86_64__) || defined(__i386__)
  switch (kernel_simd_level()) {
    case SimdLevel::Avx512:
      return losses_avx512(gain, acc, total, acc_is_left, n, loss);
    case SimdLevel::Avx2:
      return losses_avx2(gain, acc, total, acc_is_left, n, loss);
    case SimdLevel::Baseline:
      break;
  }
#endif
  losses_baseline(gain, acc, total, acc_is_left, n, loss);
}

}  // namespace kestrum
