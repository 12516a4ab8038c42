// The total order on f32 behind every sort of predictions and labels in the ranking objective and
// metrics; because ties are broken by position, no result depends on the sorting algorithm.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace kestrum {

// A key whose unsigned order is the IEEE total order of f32:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline uint32_t total_order_key(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// The value whose total_order_key is `key`.
inline float from_total_order_key(uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key);
}

// Fills `order` with the positions 0..n-1 of `scores` sorted by score descending in the total
// order, equal scores by the lower position first. `order` must have the length of `scores`.
void by_descending_score(std::span<const float> scores, std::span<uint32_t> order);

// Sorts `values` descending in the total order.
void sort_descending(std::span<float> values);

}  // namespace kestrum
