// Stable ordering of positions by a 32-bit key, the one sort behind every ordering of scores and
// times; long inputs take radix passes, so a round's sort stays linear in the rows.
#pragma once

#include <cstdint>
#include <span>

namespace kestrum {

// Fills `order` with the positions 0..n-1 sorted by `keys` ascending, equal keys by the lower
// position first. `order` must have the length of `keys`, which must be below 2^32.
void order_by_key(std::span<const uint32_t> keys, std::span<uint32_t> order);

}  // namespace kestrum
