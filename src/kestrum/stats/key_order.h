// Stable ordering of positions by a 32-bit key, the one sort behind every ordering of scores and
// times; long inputs take radix passes, so a round's sort stays linear in the rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/error.h"

namespace kestrum {

// Up to this many items take a comparison sort, which beats clearing and scanning radix counts.
inline constexpr size_t kShortKeys = 1024;

// Up to this many keys are placed by counting, for each, the keys that go before it: no branch
// and loops the compiler vectorises, a few times faster than a comparison sort on query groups.
inline constexpr size_t kCountedKeys = 64;

// ranks[i] = the place of keys[i] in ascending order, equal keys by position; at most
// kCountedKeys keys.
void rank_short_keys(std::span<const uint32_t> keys, std::span<uint32_t> ranks);

// Sorts `items` ascending. Long inputs are sorted by their upper 32 bits only, so the lower
// halves must already be non-decreasing (positions in order, or all equal).
void sort_packed_keys(std::span<uint64_t> items);

// Room for n packed keys: on the stack for short inputs, so ordering many small groups allocates
// nothing.
class PackedKeys {
 public:
  explicit PackedKeys(size_t n) : n_(n) {
    if (n > kShortKeys) heap_ = std::make_unique_for_overwrite<uint64_t[]>(n);
  }
  std::span<uint64_t> items() { return {heap_ ? heap_.get() : local_.data(), n_}; }

 private:
  size_t n_;
  std::array<uint64_t, kShortKeys> local_;
  std::unique_ptr<uint64_t[]> heap_;
};

// Fills `order` with the positions 0..n-1 sorted by `key_of(position)` (a uint32_t) ascending,
// equal keys by the lower position first. n = order.size() must be below 2^32.
template <class KeyOf>
void order_by_key(KeyOf&& key_of, std::span<uint32_t> order) {
  const size_t n = order.size();
  if (n >= (uint64_t{1} << 32)) fatal("order_by_key takes fewer than 2^32 positions");
  if (n <= kCountedKeys) {
    std::array<uint32_t, kCountedKeys> short_keys;
    std::array<uint32_t, kCountedKeys> ranks;
    for (size_t i = 0; i < n; ++i) short_keys[i] = key_of(i);
    rank_short_keys(std::span(short_keys).first(n), std::span(ranks).first(n));
    for (size_t i = 0; i < n; ++i) order[ranks[i]] = static_cast<uint32_t>(i);
    return;
  }
  PackedKeys keys(n);
  const std::span<uint64_t> items = keys.items();
  for (size_t i = 0; i < n; ++i) items[i] = (uint64_t{key_of(i)} << 32) | i;
  sort_packed_keys(items);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(items[i]);
}

}  // namespace kestrum
