// Two small helpers the standard library of our toolchain lacks: whether a range holds a value
// (std::ranges::contains arrives with later libraries) and division rounded up, for counting the
// fixed-size chunks of a length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ranges>

namespace kestrum {

template <std::ranges::input_range R, class T>
constexpr bool contains(R&& range, const T& value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

// ceil(a / b) for b > 0 and a + b - 1 below 2^64; exact where ceil(double(a) / b) rounds.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace kestrum
