// Short inputs take a comparison sort of the packed values, long ones least-significant-digit
// radix passes over the key half; both give the one order the packed values define.
#include "stats/key_order.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrum {
namespace {

// Below this a comparison sort beats clearing and scanning the digit counts.
constexpr size_t kRadixFrom = 1024;
constexpr uint32_t kDigitBits = 11;
constexpr uint32_t kBuckets = 1u << kDigitBits;

// The items start in position order and every pass is stable, so equal keys stay in it.
void radix_sort(std::span<uint64_t> items) {
  std::vector<uint64_t> spare(items.size());
  std::span<uint64_t> from = items;
  std::span<uint64_t> to(spare);
  for (uint32_t shift = 32; shift < 64; shift += kDigitBits) {
    std::array<size_t, kBuckets> start{};
    for (const uint64_t item : from) ++start[(item >> shift) & (kBuckets - 1)];
    // A digit every key shares moves nothing.
    if (std::ranges::find(start, from.size()) != start.end()) continue;
    size_t offset = 0;
    for (size_t& s : start) offset += std::exchange(s, offset);
    for (const uint64_t item : from) to[start[(item >> shift) & (kBuckets - 1)]++] = item;
    std::swap(from, to);
  }
  if (from.data() != items.data()) std::ranges::copy(from, items.begin());
}

}  // namespace

void sort_packed_keys(std::span<uint64_t> items) {
  if (items.size() < kRadixFrom) {
    std::ranges::sort(items);
  } else {
    radix_sort(items);
  }
}

}  // namespace kestrum
