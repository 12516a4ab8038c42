// The fit context: its generator's seeding from the low 32 bits and per-iteration reseeding.
#include "kestrum/context.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kestrum/threading.h"

namespace kestrum {
namespace {

// The next few outputs of a generator seeded with `seed`.
std::vector<uint32_t> first_outputs(Mt19937 rng) {
  std::vector<uint32_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(rng.next_u32());
  return out;
}

TEST(Context, SeedsFromTheLowBitsAndReseedsByIteration) {
  struct Case {
    uint64_t seed;
    uint64_t iterations;
    uint32_t expected_seed;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 2, 2},
      {1, 0, 127},
      {1, 1, 128},
      {(uint64_t{1} << 32) + 5, 3, 5 * 127 + 3},
      {0xFFFFFFFFu, 1, 0xFFFFFFFFu * 127u + 1u},  // wraps modulo 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seed << " after " << c.iterations);
    Context ctx(c.seed, 0, true);
    EXPECT_EQ(first_outputs(ctx.rng), first_outputs(Mt19937(static_cast<uint32_t>(c.seed))));
    ctx.rng.next_u32();
    ctx.reseed(c.iterations);
    EXPECT_EQ(first_outputs(ctx.rng), first_outputs(Mt19937(c.expected_seed)));
  }
}

TEST(Context, ZeroThreadsMeansTheProcessCount) {
  EXPECT_EQ(Context(0, 0, false).threads(), num_threads());
  EXPECT_EQ(Context(0, 3, false).threads(), 3u);
}

}  // namespace
}  // namespace kestrum
