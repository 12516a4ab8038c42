// The draws built on the engine's outputs; their order of outputs is part of every fit's result.
#include "kestrum/rng.h"

#include <cmath>

#include "kestrum/error.h"

namespace kestrum {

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
