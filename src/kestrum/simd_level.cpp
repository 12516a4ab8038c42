// Processor feature detection and the kernels' level cap. The processor-specific queries live only
// here, so that a port to another architecture changes this file and nothing else.
#include "kestrum/simd_level.h"

#include <algorithm>
#include <atomic>

namespace kestrum {
namespace {

SimdLevel detect() {
#if defined(__x86_64__) || defined(__i386__)
  // The feature table is filled by a load-time constructor; this call makes detection safe from
  // other constructors too.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    return SimdLevel::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
#endif
  return SimdLevel::Baseline;
}

// Constant-initialised, so it holds "no cap" before any constructor runs.
std::atomic<SimdLevel> cap{kSimdLevelTexts.back().level};

}  // namespace

SimdLevel cpu_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

// Relaxed: the cap orders nothing else, and every level gives the same values.
SimdLevel kernel_simd_level() {
  return std::min(cpu_simd_level(), cap.load(std::memory_order_relaxed));
}

void set_kernel_simd_cap(SimdLevel level) { cap.store(level, std::memory_order_relaxed); }

SimdLevel kernel_simd_cap() { return cap.load(std::memory_order_relaxed); }

}  // namespace kestrum
