// The per-fit context the learner keeps and hands to boosters and growers: the seed, the fit's
// single generator (whose draw order is part of the result) and the requested thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrum/rng.h"

namespace kestrum {

struct Context {
  Context(uint64_t fit_seed, uint32_t thread_count, bool reseed)
      : seed(fit_seed),
        rng(static_cast<uint32_t>(fit_seed)),
        nthread(thread_count),
        reseed_each_iteration(reseed) {}

  // Threads of the fit's pools: `nthread`, or the process-wide count when it is 0.
  size_t threads() const;
  // Seeds `rng` afresh with (low 32 bits of seed) * 127 + iterations, modulo 2^32.
  void reseed(uint64_t iterations_done);

  uint64_t seed;
  Mt19937 rng;  // seeded with the low 32 bits of `seed`
  uint32_t nthread;
  bool reseed_each_iteration;
};

}  // namespace kestrum
