// Stable ordering of positions by a 32-bit key, the one sort behind every ordering of scores and
// times; long inputs take radix passes, so a round's sort stays linear in the rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace kestrum {

// Sorts items packed as (key << 32 | position) ascending; as the packed values are distinct,
// that is key order with equal keys by position, whatever the algorithm.
void sort_packed_keys(std::span<uint64_t> items);

// Fills `order` with the positions 0..n-1 sorted by `key_of(position)` (a uint32_t) ascending,
// equal keys by the lower position first. n = order.size() must be below 2^32.
template <class KeyOf>
void order_by_key(KeyOf&& key_of, std::span<uint32_t> order) {
  const size_t n = order.size();
  if (n >= (uint64_t{1} << 32)) fatal("order_by_key takes fewer than 2^32 positions");
  std::vector<uint64_t> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = (uint64_t{key_of(i)} << 32) | i;
  sort_packed_keys(items);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(items[i]);
}

}  // namespace kestrum
