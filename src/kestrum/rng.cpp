// The draws built on the engine's outputs; their order of outputs is part of every fit's result.
#include "kestrum/rng.h"

#include <cmath>

#include "kestrum/error.h"

namespace kestrum {

Mt19937::Mt19937(uint32_t seed) {
  state_[0] = seed;
  for (size_t i = 1; i < kStateSize; ++i) {
    const uint32_t prev = state_[i - 1];
    state_[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
  }
}

void Mt19937::twist() {
  constexpr size_t kN = kStateSize;
  constexpr size_t kM = 397;
  // The upper bit of one word and the lower 31 of the next, shifted and conditionally xored.
  const auto mix = [](uint32_t upper, uint32_t lower) {
    const uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
    return (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
  };
  // In place and in index order, as published: the last words mix with ones already regenerated.
  for (size_t i = 0; i < kN - kM; ++i) state_[i] = state_[i + kM] ^ mix(state_[i], state_[i + 1]);
  for (size_t i = kN - kM; i < kN - 1; ++i) {
    state_[i] = state_[i + kM - kN] ^ mix(state_[i], state_[i + 1]);
  }
  state_[kN - 1] = state_[kM - 1] ^ mix(state_[kN - 1], state_[0]);
  index_ = 0;
}

double Mt19937::next_f64() {
  const double low = next_u32();
  const double high = next_u32();
  const double x = (high * 4294967296.0 + low) * 0x1p-64;
  return x >= 1.0 ? 0.9999999999999999 : x;
}

uint64_t uniform_int_below(Mt19937& rng, uint64_t n) {
  if (n == 0) fatal("uniform_int_below needs a non-empty range");
  if (n < (uint64_t{1} << 32)) {
    const uint64_t bucket = 0xffffffffull / n;
    const uint64_t limit = n * bucket;
    uint64_t x = rng.next_u32();
    while (x >= limit) x = rng.next_u32();
    return x / bucket;
  }
  const uint64_t high = rng.next_u32();
  const uint64_t low = rng.next_u32();
  return ((high << 32) + low) % n;
}

}  // namespace kestrum
