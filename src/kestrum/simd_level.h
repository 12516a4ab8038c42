// The instruction-set levels the vectorised kernels are built for, the widest one the processor
// offers and the one the kernels may use. Every level computes the same values bit for bit; only
// the speed differs, so the choice is made here once for every kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrum/error.h"

namespace kestrum {

// Ordered by width: a level includes every level before it. Avx512 stands for the F, DQ, VL and
// BW subsets together, which is what the kernels are built for.
enum class SimdLevel : uint8_t { Baseline, Avx2, Avx512 };

struct SimdLevelText {
  SimdLevel level;
  std::string_view text;
};
inline constexpr std::array<SimdLevelText, 3> kSimdLevelTexts{{
    {SimdLevel::Baseline, "baseline"},
    {SimdLevel::Avx2, "avx2"},
    {SimdLevel::Avx512, "avx512"},
}};

constexpr std::string_view to_string(SimdLevel level) {
  const auto code = static_cast<size_t>(level);
  if (code >= kSimdLevelTexts.size()) fatal("an enumeration value outside its table");
  return kSimdLevelTexts[code].text;
}

// The widest level that the processor and the operating system both support; found once per
// process.
SimdLevel cpu_simd_level();

// The level a kernel is to use: the processor's, lowered to the cap. A kernel reads it once per
// call (one relaxed load), so a changed cap applies from the next call on.
SimdLevel kernel_simd_level();

// Exists for tests, which use it to run the narrower kernels on a processor that has wider ones:
// caps the level kernels use at `cap`; the widest level removes the cap. Process-wide and safe to
// call while kernels run on other threads, which then finish a fit on a mix of levels, all giving
// the same values.
void set_kernel_simd_cap(SimdLevel cap);
SimdLevel kernel_simd_cap();

// Exists for tests: the cap is `cap` for the guard's lifetime, then back to what it was.
class ScopedSimdCap {
 public:
  explicit ScopedSimdCap(SimdLevel cap) : previous_(kernel_simd_cap()) { set_kernel_simd_cap(cap); }
  ~ScopedSimdCap() { set_kernel_simd_cap(previous_); }
  ScopedSimdCap(const ScopedSimdCap&) = delete;
  ScopedSimdCap& operator=(const ScopedSimdCap&) = delete;

 private:
  SimdLevel previous_;
};

}  // namespace kestrum
