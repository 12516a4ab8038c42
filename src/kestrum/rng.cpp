// MT19937 with the published initialisation, twist and tempering, so a seed gives the same
// stream everywhere.
#include "kestrum/rng.h"

#include <cmath>

#include "kestrum/error.h"

namespace kestrum {
namespace {
constexpr uint32_t kN = 624;
constexpr uint32_t kM = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;
}  // namespace

Mt19937::Mt19937(uint32_t seed) : index_(kN) {
  state_[0] = seed;
  for (uint32_t i = 1; i < kN; ++i) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
  }
}

void Mt19937::regenerate() {
  for (uint32_t i = 0; i < kN; ++i) {
    const uint32_t y = (state_[i] & kUpper) | (state_[(i + 1) % kN] & kLower);
    state_[i] = state_[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
  }
  index_ = 0;
}

uint32_t Mt19937::next_u32() {
  if (index_ >= kN) regenerate();
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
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
