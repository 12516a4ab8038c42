// The fit context's thread-count rule and per-iteration reseeding.
#include "kestrum/context.h"

#include "kestrum/threading.h"

namespace kestrum {

size_t Context::threads() const { return nthread != 0 ? nthread : num_threads(); }

void Context::reseed(uint64_t iterations_done) {
  const uint32_t low = static_cast<uint32_t>(seed);
  rng = Mt19937(low * 127u + static_cast<uint32_t>(iterations_done));
}

}  // namespace kestrum
