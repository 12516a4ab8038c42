// Ordering positions by key must match a plain stable sort exactly on either side of the counting
// and radix thresholds, at every instruction-set level, over several parallel pieces, with many
// ties, with keys equal to the counting's padding, and when whole digits are shared (passes that
// are skipped).
#include "kestrum/stats/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures/simd_levels.h"
#include "kestrum/rng.h"

namespace kestrum {
namespace {

// Builds the expected result: positions 0 to n-1, stably sorted by key, so equal keys keep
// ascending position. For example, keys {5, 2, 5} give {1, 0, 2}.
std::vector<uint32_t> reference_order(const std::vector<uint32_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

// A named input: its length n and a generator that draws each key from the shared rng.
struct KeyCase {
  std::string name;
  size_t n;
  std::function<uint32_t(Mt19937&)> key;
};

class KeyOrder : public fixtures::AtSimdLevel {};

// The cases at kShortKeys and kCountedKeys, each paired with one more key, put each threshold
// between two neighbouring lengths.
TEST_P(KeyOrder, MatchesAStableSort) {
  const std::vector<KeyCase> cases = {
      {"full range", 5000, [](Mt19937& r) { return r.next_u32(); }},
      {"few distinct keys", 5000, [](Mt19937& r) { return r.next_u32() % 7; }},
      {"only the top digit varies", 3000, [](Mt19937& r) { return (r.next_u32() % 5) << 28; }},
      {"only the middle digit varies", 3000,
       [](Mt19937& r) { return 0xF000000Fu | ((r.next_u32() % 300) << 12); }},
      {"all equal", 2000, [](Mt19937&) { return 42u; }},
      {"several pieces, full range", 40000, [](Mt19937& r) { return r.next_u32(); }},
      {"several pieces, few keys", 40000, [](Mt19937& r) { return r.next_u32() % 5; }},
      {"extremes", 2000, [](Mt19937& r) { return r.next_u32() % 2 == 0 ? 0u : 0xFFFFFFFFu; }},
      {"longest comparison sort", kShortKeys, [](Mt19937& r) { return r.next_u32() % 100; }},
      {"shortest radix sort", kShortKeys + 1, [](Mt19937& r) { return r.next_u32() % 100; }},
      {"short", 9, [](Mt19937& r) { return r.next_u32() % 3; }},
      {"one", 1, [](Mt19937& r) { return r.next_u32(); }},
      {"a whole vector of counted keys", 16, [](Mt19937& r) { return r.next_u32() % 4; }},
      {"counted, the largest key and ties", 17,
       [](Mt19937& r) { return r.next_u32() % 3 == 0 ? 0xFFFFFFFFu : r.next_u32() % 2; }},
      {"longest counted", kCountedKeys, [](Mt19937& r) { return r.next_u32() % 9; }},
      {"shortest past counting", kCountedKeys + 1, [](Mt19937& r) { return r.next_u32() % 9; }},
      {"empty", 0, [](Mt19937& r) { return r.next_u32(); }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds with 7, so its keys do not depend on the cases before it, and a failing
    // case reproduces on its own.
    Mt19937 rng(7);
    std::vector<uint32_t> keys(c.n);
    for (uint32_t& k : keys) k = c.key(rng);
    // The order vector is sized to n before the call; order_by_key reads keys through an
    // index-to-key function rather than the vector itself.
    std::vector<uint32_t> order(c.n);
    order_by_key([&](size_t i) { return keys[i]; }, order);
    // Matching a stable sort checks ties as well as keys: equal keys must come out in ascending
    // position, for instance all 2000 positions of "all equal" in plain order.
    EXPECT_EQ(order, reference_order(keys));
  }
}

// Runs the suite once for each value of fixtures::simd_levels(), each named by simd_level_name.
INSTANTIATE_TEST_SUITE_P(Levels, KeyOrder, ::testing::ValuesIn(fixtures::simd_levels()),
                         fixtures::simd_level_name);

}  // namespace
}  // namespace kestrum
