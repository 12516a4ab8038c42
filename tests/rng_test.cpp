// Random numbers: the generator's published outputs and stream position, bounded integers in the
// published order, and shuffles from the front.
#include "kestrum/rng.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace kestrum {
namespace {

TEST(Mt19937, PublishedOutputs) {
  Mt19937 zero(0);
  EXPECT_EQ(zero.next_u32(), 2357136044u);
  EXPECT_EQ(zero.next_u32(), 2546248239u);
  EXPECT_EQ(zero.next_u32(), 3071714933u);
  EXPECT_EQ(Mt19937(5489).next_u32(), 3499211612u);
  // The 10000th output of the default seed is the classic check value.
  Mt19937 standard(5489);
  uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) last = standard.next_u32();
  EXPECT_EQ(last, 4123659995u);
}

TEST(Mt19937, NextF64TakesTheLowHalfFirst) {
  EXPECT_EQ(Mt19937(0).next_f64(), 0.5928446165166826);
  Mt19937 a(7);
  Mt19937 b(7);
  const double low = b.next_u32();
  const double high = b.next_u32();
  EXPECT_EQ(a.next_f64(), (high * 4294967296.0 + low) / 18446744073709551616.0);
}

TEST(Mt19937, NextF64StraddlesRegeneration) {
  Mt19937 a(3);
  Mt19937 b(3);
  for (int i = 0; i < 623; ++i) {
    a.next_u32();
    b.next_u32();
  }
  const double low = b.next_u32();   // the last word of the first state
  const double high = b.next_u32();  // the first word after regeneration
  EXPECT_EQ(a.next_f64(), (high * 4294967296.0 + low) / 18446744073709551616.0);
}

TEST(Mt19937, CopiesShareTheStreamPosition) {
  Mt19937 a(11);
  a.next_u32();
  Mt19937 copy = a;
  EXPECT_EQ(a.next_u32(), copy.next_u32());
}

TEST(UniformIntBelow, PublishedDraws) {
  Mt19937 rng(0);
  std::vector<uint64_t> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(uniform_int_below(rng, 10));
  EXPECT_EQ(draws, (std::vector<uint64_t>{5, 5, 7, 8, 6}));
}

TEST(UniformIntBelow, OneConsumesADraw) {
  Mt19937 rng(0);
  Mt19937 reference(0);
  EXPECT_EQ(uniform_int_below(rng, 1), 0u);
  reference.next_u32();
  EXPECT_EQ(rng.next_u32(), reference.next_u32());
}

TEST(UniformIntBelow, QuotientNotRemainder) {
  // n = 3: bucket = 1431655765; the first output 2357136044 lies in bucket 1.
  Mt19937 rng(0);
  EXPECT_EQ(uniform_int_below(rng, 3), 1u);
}

TEST(UniformIntBelow, WideRangeUsesHighHalfFirst) {
  Mt19937 rng(0);
  const uint64_t n = (uint64_t{1} << 32) + 5;
  const uint64_t expected = ((uint64_t{2357136044u} << 32) + 2546248239u) % n;
  EXPECT_EQ(uniform_int_below(rng, n), expected);
}

TEST(UniformIntBelow, ZeroStops) {
  Mt19937 rng(0);
  EXPECT_DEATH(uniform_int_below(rng, 0), "uniform_int_below needs a non-empty range");
}

TEST(Shuffle, SwapsFromTheFront) {
  std::array<int, 4> items{0, 1, 2, 3};
  Mt19937 rng(0);
  shuffle(std::span<int>(items), rng);
  // Seed 0 draws j = 1 of [0, 2), 1 of [0, 3), 2 of [0, 4).
  EXPECT_EQ(items, (std::array<int, 4>{0, 2, 3, 1}));
}

TEST(Shuffle, ShortListsDrawNothing) {
  Mt19937 rng(0);
  std::array<int, 1> one{9};
  shuffle(std::span<int>(one), rng);
  EXPECT_EQ(rng.next_u32(), 2357136044u);
}

}  // namespace
}  // namespace kestrum
