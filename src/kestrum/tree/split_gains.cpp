// Vectorised plain split gains. Every lane runs the scalar rules: the soft-thresholded magnitude
// and its square in f64, both narrowed to f32, an f32 division per side and f32 sums. These are
// correctly rounded per lane and -ffp-contract=off keeps them unfused, so the lanes match the
// scalar code. The rules hold no branches, so every lane computes every value and the
// admission and usability tests only decide which one is kept.
#include "kestrum/tree/split_gains.h"

#include <cstdint>
#include <limits>

#include "kestrum/simd_level.h"

namespace kestrum {
namespace {

constexpr float kRejected = -std::numeric_limits<float>::infinity();

template <bool kAccIsLeft>
inline void losses(const PlainGain& p, float node_gain, const CandidateSums& acc,
                   const GradStats& total, uint32_t n, float* loss) {
  for (uint32_t j = 0; j < n; ++j) {
    const double rest_grad = total.sum_grad - acc.grad[j];
    const double rest_hess = total.sum_hess - acc.hess[j];
    const double lg = kAccIsLeft ? acc.grad[j] : rest_grad;
    const double lh = kAccIsLeft ? acc.hess[j] : rest_hess;
    const double rg = kAccIsLeft ? rest_grad : acc.grad[j];
    const double rh = kAccIsLeft ? rest_hess : acc.hess[j];
    const float gain = p.side<ByMask>(lg, lh) + p.side<ByMask>(rg, rh);
    const float change = gain - node_gain;
    loss[j] = p.admits(lh, rh) & usable_candidate(gain, change) ? change : kRejected;
  }
}

// Inlined into each build below, so that each is vectorised for its own target.
[[gnu::always_inline]] inline void losses_of(const PlainGain& gain, float node_gain,
                                             const CandidateSums& acc, const GradStats& total,
                                             bool acc_is_left, uint32_t n, float* loss) {
  if (acc_is_left) {
    losses<true>(gain, node_gain, acc, total, n, loss);
  } else {
    losses<false>(gain, node_gain, acc, total, n, loss);
  }
}

void losses_baseline(const PlainGain& gain, float node_gain, const CandidateSums& acc,
                     const GradStats& total, bool acc_is_left, uint32_t n, float* loss) {
  losses_of(gain, node_gain, acc, total, acc_is_left, n, loss);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop built for AVX2 (four f64 or eight f32 lanes) and for AVX-512 (eight or sixteen),
// taken at those kernel levels. Chosen by hand rather than by cloned functions, whose load-time
// resolver crashes under ThreadSanitizer.
__attribute__((target("avx2"))) void losses_avx2(const PlainGain& gain, float node_gain,
                                                 const CandidateSums& acc, const GradStats& total,
                                                 bool acc_is_left, uint32_t n, float* loss) {
  losses_of(gain, node_gain, acc, total, acc_is_left, n, loss);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void losses_avx512(
    const PlainGain& gain, float node_gain, const CandidateSums& acc, const GradStats& total,
    bool acc_is_left, uint32_t n, float* loss) {
  losses_of(gain, node_gain, acc, total, acc_is_left, n, loss);
}
#endif

}  // namespace

void plain_loss_changes(const PlainGain& gain, float node_gain, const CandidateSums& acc,
                        const GradStats& total, bool acc_is_left, uint32_t n, float* loss) {
  // Other processors report only the baseline level, so they build no other variant.
#if defined(__x86_64__) || defined(__i386__)
  switch (kernel_simd_level()) {
    case SimdLevel::Avx512:
      return losses_avx512(gain, node_gain, acc, total, acc_is_left, n, loss);
    case SimdLevel::Avx2:
      return losses_avx2(gain, node_gain, acc, total, acc_is_left, n, loss);
    case SimdLevel::Baseline:
      break;
  }
#endif
  losses_baseline(gain, node_gain, acc, total, acc_is_left, n, loss);
}

}  // namespace kestrum
