/*
 * Lists the partners of the document at rank position r: each later-ranked document whose label
 * differs from its own, given as its position and its pair's exp argument. The plain loop steps
 * one position at a time without branching on labels. The AVX-512 kernel takes sixteen positions a
 * step, masks the tail and compresses the paired lanes to the front of both outputs. Its lane
 * operations match the plain loop's, NaN labels included, so it yields the same partners and
 * arguments. partner_lister picks the wide kernel only on x86 at the Avx512 level or above.
 */
#include "kestrum/objective/rank_partners.h"

#include <bit>

#include "kestrum/objective/rank_settings.h"
#include "kestrum/simd_level.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrum {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Equal-label documents fail the unordered not-equal test exactly when `labels[i] == yr` holds,
// and the ordered greater-than is `labels[i] > yr`; the two differences and their negations are
// pair_exp_arg's operations lane by lane.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) uint32_t list_partners_avx512(
    const RankedGroup& group, uint32_t r, uint32_t* partners, float* exp_args) {
  constexpr uint32_t kLanes = 16;
  const uint32_t s = static_cast<uint32_t>(group.labels.size());
  const float* labels = group.labels.data();
  const float* scores = group.scores.data();
  const __m512 yr = _mm512_set1_ps(labels[r]);
  const __m512 sr = _mm512_set1_ps(scores[r]);
  const __m512 sign = _mm512_set1_ps(-0.0f);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  uint32_t n = 0;
  for (uint32_t i = r + 1; i < s; i += kLanes) {
    const uint32_t left = s - i;
    // With s = 20 and i = 17, left is 3 and the mask is 0b111; masked-off lanes load as zero and
    // are never paired.
    const auto in_range = static_cast<__mmask16>(left >= kLanes ? 0xFFFFu : (1u << left) - 1u);
    const __m512 y = _mm512_maskz_loadu_ps(in_range, labels + i);
    const __m512 si = _mm512_maskz_loadu_ps(in_range, scores + i);
    // The unordered test counts a NaN on either side as a partner, as the plain loop's failed
    // equality does; GT_OQ is false for NaN, which keeps r on the higher side.
    const __mmask16 paired = _mm512_mask_cmp_ps_mask(in_range, y, yr, _CMP_NEQ_UQ);
    const __mmask16 higher = _mm512_cmp_ps_mask(y, yr, _CMP_GT_OQ);
    const __m512 i_high = _mm512_xor_ps(_mm512_sub_ps(si, sr), sign);
    const __m512 r_high = _mm512_xor_ps(_mm512_sub_ps(sr, si), sign);
    const __m512 args = _mm512_mask_blend_ps(higher, r_high, i_high);
    const __m512i positions = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(i)), lanes);
    // Each store writes all sixteen lanes, up to sixteen slots past n, hence kPartnerSlack.
    _mm512_storeu_si512(partners + n, _mm512_maskz_compress_epi32(paired, positions));
    _mm512_storeu_ps(exp_args + n, _mm512_maskz_compress_ps(paired, args));
    n += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(paired)));
  }
  return n;
}
#endif

}  // namespace

uint32_t list_partners_plain(const RankedGroup& group, uint32_t r, uint32_t* partners,
                             float* exp_args) {
  const uint32_t s = static_cast<uint32_t>(group.labels.size());
  const float yr = group.labels[r];
  const float sr = group.scores[r];
  uint32_t n = 0;
  for (uint32_t i = r + 1; i < s; ++i) {
    const float yi = group.labels[i];
    const float si = group.scores[i];
    // Written whatever the labels, kept only for a partner: no branch on the labels.
    partners[n] = i;
    exp_args[n] = yi > yr ? pair_exp_arg(si, sr) : pair_exp_arg(sr, si);
    // A non-partner leaves n unchanged, so the next position overwrites its slot.
    n += yi == yr ? 0 : 1;
  }
  return n;
}

ListPartners partner_lister() {
#if defined(__x86_64__) || defined(__i386__)
  if (kernel_simd_level() >= SimdLevel::Avx512) return list_partners_avx512;
#endif
  return list_partners_plain;
}

}  // namespace kestrum
