// The result is fully determined by (key, position), so the short-input comparison sort and the
// radix passes agree exactly.
#include "stats/key_order.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>
#include <vector>

#include "error.h"

namespace kestrum {
namespace {

// Below this a comparison sort beats clearing and scanning the digit counts.
constexpr size_t kRadixFrom = 1024;
constexpr uint32_t kDigitBits = 11;
constexpr uint32_t kBuckets = 1u << kDigitBits;

void comparison_order(std::span<const uint32_t> keys, std::span<uint32_t> order) {
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [keys](uint32_t a, uint32_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  });
}

// Items pack the key above the position; starting in position order, stable passes over the key
// digits leave equal keys in position order.
void radix_order(std::span<const uint32_t> keys, std::span<uint32_t> order) {
  const size_t n = keys.size();
  std::vector<uint64_t> items(n);
  std::vector<uint64_t> spare(n);
  for (size_t i = 0; i < n; ++i) items[i] = (uint64_t{keys[i]} << 32) | i;
  for (uint32_t shift = 32; shift < 64; shift += kDigitBits) {
    std::array<size_t, kBuckets> start{};
    for (const uint64_t item : items) ++start[(item >> shift) & (kBuckets - 1)];
    // A digit every key shares moves nothing.
    if (std::ranges::find(start, n) != start.end()) continue;
    size_t offset = 0;
    for (size_t& s : start) offset += std::exchange(s, offset);
    for (const uint64_t item : items) spare[start[(item >> shift) & (kBuckets - 1)]++] = item;
    items.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(items[i]);
}

}  // namespace

void order_by_key(std::span<const uint32_t> keys, std::span<uint32_t> order) {
  if (order.size() != keys.size()) fatal("order_by_key needs one slot per key");
  if (keys.size() >= (uint64_t{1} << 32)) fatal("order_by_key takes fewer than 2^32 keys");
  if (keys.size() < kRadixFrom) {
    comparison_order(keys, order);
  } else {
    radix_order(keys, order);
  }
}

}  // namespace kestrum
